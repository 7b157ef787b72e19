// File entries as the service's tree answer gives them, the selection rules of the file actions, and the
// form in which project paths reach command lines.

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
  const chosen = new Set(selection);
  const under = (path: string) => {
    if (chosen.has(path)) return true;
    for (let i = path.indexOf("/"); i >= 0; i = path.indexOf("/", i + 1)) if (chosen.has(path.slice(0, i))) return true;
    return false;
  };
  return all.filter((e) => under(e.path));
}

export function availableActions(selected: readonly FileEntry[], all: readonly FileEntry[]): ActionFlags {
  const anyNotAdded = selected.some((e) => e.state === "notAdded");
  const anyMarked = selected.some((e) => e.state === "markedForAdd");
  return {
    refresh: true,
    pull: true,
    submit: all.some((e) => SUBMITTABLE.has(e.state)),
    checkout: selected.some((e) => hasRevision(e) && CHECKOUTABLE.has(e.state)),
    add: anyNotAdded || anyMarked,
    addLabel: !anyNotAdded && anyMarked ? "Don't Add" : "Add New",
    delete: selected.some((e) => hasRevision(e) && e.state !== "markedForDelete" && e.state !== "lockedByOther"),
    revert: selected.some((e) => REVERTABLE.has(e.state)),
  };
}

export function projectPath(path: string): string {
  return `//${path}`;
}
