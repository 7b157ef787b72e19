// How each file state reads on the page: its chip, its dialog, and the tallies of a folded folder.
import type { StateColour } from "../ui/stateColours";
import type { TreeNode } from "../tree/treeNodes";
import { lowerBound } from "./sortedSearch";

export interface FileStateEntry {
  path: string;
  status: string;
  detail?: Record<string, unknown> | null;
}

export interface Presentation {
  kind: string;
  icon: string;
  color: StateColour;
  label: string;
  title: string;
  text: string;
}

type Row = Omit<Presentation, "text">;

const row = (kind: string, icon: string, color: StateColour, label: string, title: string): Row => ({ kind, icon, color, label, title });
const EXCLAIM = "assets/circle_exclaim.svg";
const CHECK = "assets/circle_check.svg";
const ADD = "assets/circle_add.svg";
const MOVED = "assets/circle_moved.svg";
const LOCKED = "assets/locked_individual.svg";
const MINUS = "assets/circle_minus.svg";

export const FILE_STATES: readonly Row[] = [
  row("modified", EXCLAIM, "orange", "Modified", "File has changes"),
  row("outdated", EXCLAIM, "red", "Outdated", "File is out of date"),
  row("checkedOutByMe", CHECK, "pale-green", "Checked out", "File is checked out to you"),
  row("notAdded", ADD, "red", "Not added", "File has not been added to the server yet"),
  row("markedForAdd", ADD, "pale-green", "Marked for add", "File has been marked for add"),
  row("movedHere", MOVED, "blue", "Moved", "File has been moved or renamed"),
  row("movedAway", MOVED, "grey", "Moved away", "File has moved to another path"),
  row("namingIssue", EXCLAIM, "orange", "Naming issue", "File name breaks a naming rule"),
  row("lockedByOther", LOCKED, "orange", "Checked out by", "File is checked out"),
  row("lockedByMeElsewhere", LOCKED, "orange", "Checked out by you on", "File is checked out on another device"),
  row("markedForDelete", MINUS, "red", "Marked for delete", "File has been marked for delete"),
];

const BY_KIND = new Map(FILE_STATES.map((r) => [r.kind, r]));

const TEXTS = {
  modified:
    "This file has changes but is not checked out: its contents no longer match the version it was based on. Check the file out to lock it and keep working on it, or pull latest to replace it with the server version.",
  outdatedWithChanges:
    "This file has changes and it isn't based on the most recent version of this file. This may have happened by working on the file without checking it out, and a change has been made to the original since. You will need to resolve this — revert either your copy or the server's — before you will be able to submit.",
  checkedOutByMe:
    "You hold the lock on this file, so it is writable here and nobody else can submit changes to it. You can either revert it to restore it to how it was before you checked it out, or submit it in your next changelist or on its own.",
  notAdded:
    "This file only exists in your workspace — the server does not know about it. Click the Add New button to mark it for add, then submit it to create it on the server.",
  markedForAdd:
    "This file is in your changelist as a new file. It will be uploaded to the server when you submit. Click the Don't Add button if you no longer want to add it.",
  markedForDelete:
    "This file is in your changelist as a delete: when you submit, it will be removed from the repository. Its local copy has already been removed from your drive — the struck-through row just shows where it was. Revert it to restore the file and cancel the delete.",
};

const text = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

export function describeFileState(entry: FileStateEntry): Presentation | null {
  const base = BY_KIND.get(entry.status);
  if (!base) return null;
  const d = entry.detail ?? {};
  const p = (over: Partial<Presentation> & { text: string }): Presentation => ({ ...base, ...over });
  switch (entry.status) {
    case "modified":
    case "notAdded":
    case "markedForAdd":
    case "markedForDelete":
      return p({ text: TEXTS[entry.status] });
    case "outdated": {
      const head = num(d.headRevision);
      return p({
        title: head !== null ? `Out of date — server has revision ${head}` : base.title,
        text:
          d.withChanges === true
            ? TEXTS.outdatedWithChanges
            : `Someone submitted ${head !== null ? `revision ${head}` : "a newer revision"} of this file, so the copy in your workspace is no longer the newest version. Pull latest to download the new version before working with it.`,
      });
    }
    case "checkedOutByMe":
      return p({ label: d.modified === true ? "Checked out, Modified" : "Checked out", text: TEXTS.checkedOutByMe });
    case "namingIssue": {
      const reason = text(d.reason);
      return p({
        text: `You will not be able to submit this file because its name breaks a naming rule: ${reason !== null ? `${reason}. ` : ". "}Different operating systems (Windows, macOS, Linux) allow different names, and this one would fail on at least one of them. Rename the file, then add and submit it.`,
      });
    }
    case "lockedByOther": {
      const holder = text(d.holderDisplayName) ?? "";
      return p({
        label: `Checked out by ${holder}`,
        title: `File is checked out by ${holder}`,
        text: `This file is checked out by ${holder}, so it is locked: you cannot check it out or submit changes to it until they release it. If the lock is stale, a server admin can force-unlock it.`,
      });
    }
    case "lockedByMeElsewhere": {
      const device = text(d.deviceName) ?? "";
      return p({
        label: `Checked out by you on ${device}`,
        title: `File is checked out by you on ${device}`,
        text: `You checked this file out on your device “${device}”. Locks are per-device — each device is its own workspace — so this device cannot edit or submit the file. Release or submit it from “${device}”, or ask a server admin to force-unlock it.`,
      });
    }
    case "movedHere": {
      const from = text(d.from);
      const blocker = text(d.blockedByDisplayName) ?? text(d.blockedBy);
      let t = `This file was ${from !== null ? `at ${from}` : "somewhere else"} and is now here. When you submit, the server moves it — keeping its history, so you can still see everything that happened to it under its old name.`;
      if (d.detected === true) {
        t += ` Norvane noticed this move rather than being told about it: the file left its old path and arrived here with the same contents. If that is wrong, use "Treat as separate delete and add" to unpair them.`;
      }
      if (blocker !== null) {
        t += ` You will not be able to submit it while ${blocker} has it checked out, because the move changes a file they are working on.`;
      }
      return p({
        label: blocker !== null ? `Moved — blocked by ${blocker}` : "Moved",
        title: from !== null ? `Moved from ${from}` : base.title,
        text: t,
      });
    }
    case "movedAway": {
      const to = text(d.to);
      return p({
        title: to !== null ? `Moved to ${to}` : base.title,
        text: `This file has moved to ${to ?? "another path"}. It is still on the server under this name until you submit, which is why it is still listed here. Revert the move if you want it back where it was.`,
      });
    }
  }
  return null;
}

export function fileStateMap(entries: readonly FileStateEntry[]): Map<string, Presentation> {
  const map = new Map<string, Presentation>();
  for (const e of entries) {
    const p = describeFileState(e);
    if (p) map.set(e.path, p);
  }
  return map;
}

export interface TallyGroup {
  key: string;
  icon: string;
  color: StateColour;
  noun: string;
}

export const TALLY_GROUPS: readonly TallyGroup[] = [
  { key: "checkedOutByMe", icon: CHECK, color: "pale-green", noun: "checked out by you" },
  { key: "markedForAdd", icon: ADD, color: "pale-green", noun: "marked for add" },
  { key: "notAdded", icon: ADD, color: "red", noun: "not added" },
  { key: "markedForDelete", icon: MINUS, color: "red", noun: "marked for delete" },
  { key: "moved", icon: MOVED, color: "blue", noun: "moved" },
  { key: "outdated", icon: EXCLAIM, color: "red", noun: "outdated" },
  { key: "modified", icon: EXCLAIM, color: "orange", noun: "modified" },
  { key: "lockedElsewhere", icon: LOCKED, color: "orange", noun: "checked out elsewhere" },
];

const GROUP_OF: Record<string, string> = {
  checkedOutByMe: "checkedOutByMe",
  markedForAdd: "markedForAdd",
  notAdded: "notAdded",
  markedForDelete: "markedForDelete",
  outdated: "outdated",
  modified: "modified",
  namingIssue: "modified",
  lockedByOther: "lockedElsewhere",
  lockedByMeElsewhere: "lockedElsewhere",
  movedHere: "moved",
  movedAway: "moved",
};

export const TALLY_ORDER = new Map(TALLY_GROUPS.map((g, i) => [g.key, i]));

export interface Tally {
  key: string;
  icon: string;
  color: StateColour;
  count: number;
  title: string;
  paths: string[];
}

// How state maps were made from one another: a map patched from an earlier one notes the paths it set,
// so that what was worked out from the earlier map (a folder's tallies) is kept where none of them lies.
// Chains are cut after a few steps, so that old maps and their paths are not kept for ever.
interface StateStep {
  paths: readonly string[];
  parent: StateStep | null;
  depth: number;
}

const MAX_STEPS = 16;
const steps = new WeakMap<ReadonlyMap<string, Presentation>, StateStep>();

function stepOf(map: ReadonlyMap<string, Presentation>): StateStep {
  let step = steps.get(map);
  if (!step) {
    step = { paths: [], parent: null, depth: 0 };
    steps.set(map, step);
  }
  return step;
}

export function noteStateChange(next: ReadonlyMap<string, Presentation>, from: ReadonlyMap<string, Presentation>, paths: readonly string[]): void {
  const parent = stepOf(from);
  steps.set(next, parent.depth < MAX_STEPS ? { paths, parent, depth: parent.depth + 1 } : { paths, parent: null, depth: 0 });
}

// The paths whose entries may differ between `from` and the later map `to`; null when `to` was not made
// from `from` by noted steps.
export function stateChangesBetween(from: ReadonlyMap<string, Presentation>, to: ReadonlyMap<string, Presentation>): string[] | null {
  const target = steps.get(from);
  const paths: string[] = [];
  for (let step: StateStep | null = steps.get(to) ?? null; step; step = step.parent) {
    if (step === target) return paths;
    paths.push(...step.paths);
  }
  return from === to ? paths : null;
}

// The sorted paths marked for delete of a state map, worked out once per map: every folded folder on
// screen looks for its own among them.
const deletedOf = new WeakMap<ReadonlyMap<string, Presentation>, string[]>();

function deletedPaths(states: ReadonlyMap<string, Presentation>): string[] {
  let paths = deletedOf.get(states);
  if (!paths) {
    paths = [];
    for (const [path, p] of states) if (p.kind === "markedForDelete") paths.push(path);
    paths.sort();
    deletedOf.set(states, paths);
  }
  return paths;
}

export function folderTallies(folder: TreeNode, states: ReadonlyMap<string, Presentation>, rootId: string): Tally[] {
  const lists = new Map<string, string[]>(TALLY_GROUPS.map((g) => [g.key, []]));
  const counted = new Set<string>();
  const walk = (nodes: readonly TreeNode[]) => {
    for (const n of nodes) {
      if (n.type === "file") {
        if (!n.id.startsWith(rootId)) continue;
        const path = n.id.slice(rootId.length);
        const p = states.get(path);
        const group = p ? GROUP_OF[p.kind] : undefined;
        if (group) {
          lists.get(group)!.push(path);
          counted.add(path);
        }
      } else if (n.children) walk(n.children);
    }
  };
  walk(folder.children ?? []);
  const folderPath = folder.id.startsWith(rootId) ? folder.id.slice(rootId.length) : "";
  if (folderPath !== "") {
    const deletes = lists.get("markedForDelete")!;
    const prefix = `${folderPath}/`;
    const all = deletedPaths(states);
    for (let i = lowerBound(all, prefix, (p) => p); i < all.length && all[i].startsWith(prefix); i++) if (!counted.has(all[i])) deletes.push(all[i]);
    deletes.sort();
  }
  const out: Tally[] = [];
  for (const g of TALLY_GROUPS) {
    const paths = lists.get(g.key)!;
    if (paths.length === 0) continue;
    const count = paths.length;
    out.push({ key: g.key, icon: g.icon, color: g.color, count, title: `${count} ${count === 1 ? "file" : "files"} ${g.noun}`, paths });
  }
  return out;
}
