// Local storage that never fails the page: a failed read counts as missing, and a value whose write failed
// is kept in memory, so it lasts while the page runs (and wins over the older copy still stored).
const unsaved = new Map<string, string>();

export function readStored(key: string): string | null {
  const kept = unsaved.get(key);
  if (kept !== undefined) return kept;
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
    unsaved.delete(key);
  } catch {
    unsaved.set(key, value);
  }
}

// Forgets the values kept in memory (tests start each case from a fresh page state).
export function resetStorageForTests(): void {
  unsaved.clear();
}
