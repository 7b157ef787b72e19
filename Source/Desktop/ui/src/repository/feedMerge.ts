// Merging a partial tree answer into the feed's sorted lists. Paths compare by code units, like the service's.
import type { FileEntry } from "../files/fileEntries";
import { lowerBound } from "../files/sortedSearch";

export const INSERTION_LIMIT = 32;

type Change = { path: string; entry: FileEntry | null };

const cmp = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);
const byPath = (e: FileEntry) => e.path;

// The entry at `path` in a list sorted by path, or null.
export function findByPath(list: readonly FileEntry[], path: string): FileEntry | null {
  const at = lowerBound(list, path, byPath);
  return at < list.length && list[at].path === path ? list[at] : null;
}

// The changes of an answer in insertion order; a path both listed and gone counts as removed.
function changesOf(files: readonly FileEntry[], gone: readonly string[]): Change[] {
  const byPath = new Map<string, Change>();
  for (const entry of files) byPath.set(entry.path, { path: entry.path, entry });
  for (const path of gone) {
    byPath.delete(path);
    byPath.set(path, { path, entry: null });
  }
  return [...byPath.values()];
}

export function mergeFiles(old: readonly FileEntry[], files: readonly FileEntry[], gone: readonly string[]): FileEntry[] {
  const changes = changesOf(files, gone);
  if (changes.length <= INSERTION_LIMIT) {
    const out = old.slice();
    for (const c of changes) {
      const at = lowerBound(out, c.path, byPath);
      const same = at < out.length && out[at].path === c.path;
      if (c.entry) {
        if (same) out[at] = c.entry;
        else out.splice(at, 0, c.entry);
      } else if (same) out.splice(at, 1);
    }
    return out;
  }
  changes.sort((a, b) => cmp(a.path, b.path));
  const out: FileEntry[] = [];
  let i = 0;
  for (const entry of old) {
    while (i < changes.length && changes[i].path < entry.path) {
      if (changes[i].entry) out.push(changes[i].entry!);
      i++;
    }
    if (i < changes.length && changes[i].path === entry.path) {
      if (changes[i].entry) out.push(changes[i].entry!);
      i++;
    } else out.push(entry);
  }
  for (; i < changes.length; i++) if (changes[i].entry) out.push(changes[i].entry!);
  return out;
}

// Asked-for paths are set by the answer; the rest stay as they were.
// The same list object comes back when nothing in it changed, so that callers can tell cheaply.
export function mergeFolders(old: readonly string[], asked: readonly string[], answer: readonly string[]): string[] {
  const set = new Set(old);
  const listed = new Set(answer);
  let changed = false;
  for (const p of asked) {
    if (listed.has(p) && !set.has(p)) {
      set.add(p);
      changed = true;
    } else if (!listed.has(p) && set.delete(p)) {
      changed = true;
    }
  }
  return changed ? [...set].sort(cmp) : (old as string[]);
}

export function sortedByPath(files: readonly FileEntry[]): FileEntry[] {
  return files.slice().sort((a, b) => cmp(a.path, b.path));
}

export function sortedPaths(paths: readonly string[]): string[] {
  return paths.slice().sort(cmp);
}
