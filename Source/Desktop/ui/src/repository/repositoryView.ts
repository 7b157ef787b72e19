// What the repository panel shows, for the page's other views (the history panel reads its selection).
import { useSyncExternalStore } from "react";
import type { TreeNode } from "../tree/treeNodes";

export interface RepositoryView {
  tab: "repo" | "workspace";
  // The workspace whose tree, selection, anchor and head hashes these are: the panel's last, which the
  // page may have turned from since (the panel closed, or on a page without it).
  root: string | null;
  rootId: string | null;
  tree: TreeNode[] | null;
  selectedIds: ReadonlySet<string>;
  anchorId: string | null;
  historyView: "list" | "graph";
  graphPath: string | null;
  // The workspace the graph's file was chosen in.
  graphRoot: string | null;
  listChanges: number;
  // The last "List Changes" click the panel has applied: a panel shown again applies only a later one.
  listChangesDone: number;
  // Raised each time a submit from this page made a revision: the server's own feed tells of it only
  // when some file's state changes, and after one's own submit none does.
  submits: number;
  hasPendingChanges?: boolean;
  serverHashes?: ReadonlyMap<string, string>;
}

const INITIAL: RepositoryView = {
  tab: "repo",
  root: null,
  rootId: null,
  tree: null,
  selectedIds: new Set(),
  anchorId: null,
  historyView: "list",
  graphPath: null,
  graphRoot: null,
  listChanges: 0,
  listChangesDone: 0,
  submits: 0,
};

let view = INITIAL;
const listeners = new Set<() => void>();

export function getRepositoryView(): RepositoryView {
  return view;
}

export function setRepositoryView(patch: Partial<RepositoryView> | ((current: RepositoryView) => Partial<RepositoryView>)): void {
  view = { ...view, ...(typeof patch === "function" ? patch(view) : patch) };
  for (const l of [...listeners]) l();
}

export function subscribeRepositoryView(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

export function useRepositoryView(): RepositoryView {
  return useSyncExternalStore(subscribeRepositoryView, getRepositoryView, getRepositoryView);
}
