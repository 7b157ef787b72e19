// Local storage that never fails the page: a failed read counts as missing, a failed write is ignored.
export function readStored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // ignored: the value then lasts only while the page runs
  }
}
