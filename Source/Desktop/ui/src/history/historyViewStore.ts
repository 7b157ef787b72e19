// What the history panel reads of the repository view: the selection and tree (for the filter), the
// anchor, the view mode, the graph path and the server's head hashes. The repository panel writes the
// selection, tree and hashes; the history panel writes the view mode and the graph path.
import { useSyncExternalStore } from "react";
import type { TreeItem } from "./historyRules";

export interface HistoryViewState {
  selectedIds: string[];
  tree: TreeItem[] | null;
  rootId: string | null;
  anchorId: string | null;
  historyView: "list" | "graph";
  graphPath: string | null;
  serverHashes: Record<string, string | null>;
}

let state: HistoryViewState = {
  selectedIds: [],
  tree: null,
  rootId: null,
  anchorId: null,
  historyView: "list",
  graphPath: null,
  serverHashes: {},
};
const listeners = new Set<() => void>();

export function setHistoryView(patch: Partial<HistoryViewState>): void {
  state = { ...state, ...patch };
  for (const l of [...listeners]) l();
}

export function useHistoryView(): HistoryViewState {
  return useSyncExternalStore(
    (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    () => state,
  );
}
