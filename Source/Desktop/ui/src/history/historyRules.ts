// The history panel's rules: rows from the server's log and from file histories, the filter paths of a
// selection in the file tree, search, revision details, and the rollback texts.
import { changeFromOp, type ChangeWord } from "./changeWords";

export const PAGE_SIZE = 50;
export const MAX_FILTER_PATHS = 50;

export interface HistoryRow {
  revision: number;
  author: string;
  date: string;
  description: string;
}

export interface RevisionChange {
  path: string;
  from?: string;
  change: ChangeWord;
}

export interface RevisionDetails extends HistoryRow {
  changes: RevisionChange[];
}

type Loose = Record<string, unknown>;
const obj = (v: unknown): Loose => (typeof v === "object" && v !== null ? (v as Loose) : {});
const text = (v: unknown) => (typeof v === "string" ? v : "");
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);

// Rows of a log page ({revisions: [{number, author, at, description}]}).
export function rowsFromLog(answer: unknown): HistoryRow[] {
  return list(obj(answer).revisions).map((r) => {
    const o = obj(r);
    return { revision: num(o.number), author: text(o.author), date: text(o.at), description: text(o.description) };
  });
}

// The rows of several files' histories: one per revision (a later entry replaces an earlier one), newest first.
export function rowsFromHistories(histories: unknown): HistoryRow[] {
  const byRevision = new Map<number, HistoryRow>();
  for (const entries of Object.values(obj(histories))) {
    for (const entry of list(entries)) {
      const o = obj(entry);
      const revision = num(o.revision);
      byRevision.set(revision, { revision, author: text(o.author), date: text(o.date), description: text(o.description) });
    }
  }
  return [...byRevision.values()].sort((a, b) => b.revision - a.revision);
}

export interface TreeItem {
  id: string;
  type: string;
  isRoot?: boolean;
  children?: TreeItem[];
}

function findById(nodes: TreeItem[], id: string): TreeItem | null {
  for (const node of nodes) {
    if (node.id === id) return node;
    const inner = findById(node.children ?? [], id);
    if (inner) return inner;
  }
  return null;
}

// The project paths of the files under the selected items, at most 50; none for the whole project.
export function filterPaths(selectedIds: string[], tree: TreeItem[] | null, rootId: string | null): string[] {
  if (selectedIds.length === 0 || !tree || rootId === null) return [];
  const paths: string[] = [];
  // A folder selected with rows of its own (a range over an expanded folder) names those files twice:
  // each counts once, so the repeats don't push later files out of the 50.
  const held = new Set<string>();
  const collect = (node: TreeItem) => {
    if (paths.length >= MAX_FILTER_PATHS) return;
    if (node.type === "file") {
      const path = node.id.startsWith(rootId) ? node.id.slice(rootId.length) : node.id;
      if (!held.has(path)) {
        held.add(path);
        paths.push(path);
      }
      return;
    }
    for (const child of node.children ?? []) collect(child);
  };
  // The root anywhere in the selection means the whole project, even after items that fill the 50. The
  // root is a top row of the tree, so this needs no search of a large selection.
  const roots = new Set([rootId, ...tree.filter((node) => node.isRoot).map((node) => node.id)]);
  if (selectedIds.some((id) => roots.has(id))) return [];
  for (const id of selectedIds) {
    const node = findById(tree, id);
    if (!node) continue;
    collect(node);
    if (paths.length >= MAX_FILTER_PATHS) break;
  }
  return paths;
}

export function rowMatches(row: HistoryRow, search: string, displayName: string): boolean {
  const wanted = search.trim().toLowerCase();
  if (wanted === "") return true;
  return [row.revision, row.description, row.author, displayName].join(" ").toLowerCase().includes(wanted);
}

// A revision answer's changes ({changes: [{seq, op, path, from}], more}).
export function changesOf(answer: unknown): { changes: (RevisionChange & { seq: number })[]; more: boolean } {
  const o = obj(answer);
  const changes = list(o.changes).map((c) => {
    const x = obj(c);
    const change: RevisionChange & { seq: number } = { seq: num(x.seq), path: text(x.path), change: changeFromOp(x.op) };
    if (typeof x.from === "string" && x.from !== "") change.from = x.from;
    return change;
  });
  return { changes, more: o.more === true };
}

export function detailsHead(answer: unknown): HistoryRow {
  const o = obj(answer);
  return { revision: num(o.number), author: text(o.author), date: text(o.at), description: text(o.description) };
}

// Rollback runs once per file, so it makes one revision per file.
export function rollbackConfirmText(count: number, revision: number): string {
  if (count === 1) return `Reverting will submit a new revision restoring the selected file to how they were at revision ${revision}.`;
  return `Reverting will submit one new revision for each of the ${count} selected files, restoring them to how they were at revision ${revision}.`;
}

// The message after a rollback of several files stopped at a failure: what was already rolled back.
export function rollbackFailureText(done: string[], failed: string, message: string): string {
  return `Rolling back ${failed} failed: ${rollbackFailureDetail(done, message)}`;
}

// The same after "Rolling back <file> failed: ".
export function rollbackFailureDetail(done: string[], message: string): string {
  if (done.length === 0) return `${message} Nothing was rolled back.`;
  return `${message} Already rolled back, each as a revision of its own: ${done.join(", ")}.`;
}
