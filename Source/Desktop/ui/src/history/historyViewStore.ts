// What the history panel reads of the repository view: the selection and tree (for the filter), the
// anchor, the view mode, the graph path, the server's head hashes and the page's own submits. The
// repository panel writes the selection, tree, hashes and submits; the history panel writes the view
// mode and the graph path.
import { useMemo } from "react";
import { setRepositoryView, useRepositoryView } from "../repository/repositoryView";
import type { TreeItem } from "./historyRules";

export interface HistoryViewState {
  // The workspace the selection, tree, anchor and hashes are of, and the one the graph's file is of.
  root: string | null;
  graphRoot: string | null;
  selectedIds: string[];
  tree: TreeItem[] | null;
  rootId: string | null;
  anchorId: string | null;
  historyView: "list" | "graph";
  graphPath: string | null;
  serverHashes: ReadonlyMap<string, string>;
  submits: number;
}

export function setHistoryView(patch: Partial<Pick<HistoryViewState, "historyView" | "graphPath" | "graphRoot">>): void {
  setRepositoryView(patch);
}

const NO_HASHES: ReadonlyMap<string, string> = new Map();

export function useHistoryView(): HistoryViewState {
  const view = useRepositoryView();
  return useMemo(
    () => ({
      root: view.root,
      graphRoot: view.graphRoot,
      selectedIds: [...view.selectedIds],
      tree: view.tree,
      rootId: view.rootId,
      anchorId: view.anchorId,
      historyView: view.historyView,
      graphPath: view.graphPath,
      serverHashes: view.serverHashes ?? NO_HASHES,
      submits: view.submits,
    }),
    [view],
  );
}
