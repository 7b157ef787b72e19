// File entries as the service's tree answer gives them, the selection rules of the file actions, and the
// form in which project paths reach command lines.
import { lowerBound } from "./sortedSearch";

export interface FileEntry {
  path: string;
  state: string;
  detail?: Record<string, unknown> | null;
  local?: boolean;
  size?: number | null;
  modifiedMs?: number | null;
  hash?: string | null;
  revision?: number | null;
}

export interface ActionFlags {
  refresh: boolean;
  pull: boolean;
  submit: boolean;
  checkout: boolean;
  add: boolean;
  addLabel: "Add New" | "Don't Add";
  delete: boolean;
  revert: boolean;
}

export const SUBMITTABLE = new Set(["checkedOutByMe", "markedForAdd", "markedForDelete", "movedHere", "movedAway"]);
export const CHECKOUTABLE = new Set(["upToDate", "modified", "outdated"]);
export const REVERTABLE = new Set([...SUBMITTABLE, "modified"]);

const hasRevision = (e: FileEntry) => e.revision !== null && e.revision !== undefined;

// Every folder that holds the path: each prefix ending just before a "/".
export function parentFolders(path: string): string[] {
  const out: string[] = [];
  for (let i = path.indexOf("/"); i >= 0; i = path.indexOf("/", i + 1)) out.push(path.slice(0, i));
  return out;
}

export function filterUnderFolders(selection: readonly string[], all: readonly FileEntry[]): FileEntry[] {
  if (selection.includes("")) return [...all];
  if (selection.length === 0) return [];
  const chosen = new Set(selection);
  const under = (path: string) => {
    if (chosen.has(path)) return true;
    for (let i = path.indexOf("/"); i >= 0; i = path.indexOf("/", i + 1)) if (chosen.has(path.slice(0, i))) return true;
    return false;
  };
  return all.filter((e) => under(e.path));
}

// Whether any file has a change to submit, worked out once per list.
const submittable = new WeakMap<readonly FileEntry[], boolean>();

export function anySubmittable(all: readonly FileEntry[]): boolean {
  let any = submittable.get(all);
  if (any === undefined) {
    any = all.some((e) => SUBMITTABLE.has(e.state));
    submittable.set(all, any);
  }
  return any;
}

// One pass over the selection, which stops once every flag it sets is set.
export function availableActions(selected: readonly FileEntry[], all: readonly FileEntry[]): ActionFlags {
  let anyNotAdded = false;
  let anyMarked = false;
  let checkout = false;
  let del = false;
  let revert = false;
  for (const e of selected) {
    if (e.state === "notAdded") anyNotAdded = true;
    else if (e.state === "markedForAdd") anyMarked = true;
    if (hasRevision(e)) {
      checkout ||= CHECKOUTABLE.has(e.state);
      del ||= e.state !== "markedForDelete" && e.state !== "lockedByOther";
    }
    revert ||= REVERTABLE.has(e.state);
    if (anyNotAdded && anyMarked && checkout && del && revert) break;
  }
  return {
    refresh: true,
    pull: true,
    submit: anySubmittable(all),
    checkout,
    add: anyNotAdded || anyMarked,
    addLabel: !anyNotAdded && anyMarked ? "Don't Add" : "Add New",
    delete: del,
    revert,
  };
}

// `filterUnderFolders` for a list sorted by path (the feed's): the files at or under each selected path
// lie in one run of the list, found by binary search; the whole list when the root is selected.
export function filesUnderSorted(selection: readonly string[], sorted: readonly FileEntry[]): readonly FileEntry[] {
  if (selection.includes("")) return sorted;
  const byPath = (e: FileEntry) => e.path;
  const runs: [number, number][] = [];
  for (const p of selection) {
    const at = lowerBound(sorted, p, byPath);
    if (at < sorted.length && sorted[at].path === p) runs.push([at, at + 1]);
    const inner = `${p}/`;
    const from = lowerBound(sorted, inner, byPath);
    let to = from;
    while (to < sorted.length && sorted[to].path.startsWith(inner)) to++;
    if (to > from) runs.push([from, to]);
  }
  runs.sort((a, b) => a[0] - b[0]);
  const out: FileEntry[] = [];
  let next = 0;
  for (const [from, to] of runs) {
    for (let i = Math.max(from, next); i < to; i++) out.push(sorted[i]);
    next = Math.max(next, to);
  }
  return out;
}

export function projectPath(path: string): string {
  return `//${path}`;
}
