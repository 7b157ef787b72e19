// The two tabs' browser states and state maps, kept up with the feed: patched for a small change of
// files, else built anew. A new build draws the shown tab first; the other tab is built once that has
// been painted, or at once when something reads it before then (`freshen`).
import { useLayoutEffect, useRef, useState, type Dispatch, type SetStateAction } from "react";
import type { FileEntry } from "../files/fileEntries";
import type { Presentation } from "../files/fileStates";
import { recallPanel, type Browsers } from "./panelMemory";
import {
  buildBrowserFromFiles,
  inServerTab,
  inWorkspaceTab,
  patchBrowser,
  patchStateMaps,
  serverEntries,
  stateMaps,
  workspaceEntries,
  type BrowserState,
  type LazyListing,
  type Tab,
} from "./treeBuild";
import { nextFrame } from "./useWorkspaceTree";
import type { WorkspaceTree } from "./useWorkspaceTree";

export interface PanelTrees {
  browsers: Browsers;
  setBrowsers: Dispatch<SetStateAction<Browsers>>;
  maps: { repo: Map<string, Presentation>; workspace: Map<string, Presentation> };
  // The tab's browser state, built now when it was left for later.
  freshen(which: Tab): BrowserState | undefined;
  // Other browser states (those a workspace remembered), which the next build takes over.
  replace(browsers: Browsers): void;
}

interface Source {
  feed: WorkspaceTree;
  lazy: Map<string, LazyListing>;
  root: string;
  project: string;
  repoRootId: string;
  wsRootId: string;
}

function buildTab(which: Tab, s: Source, previous: BrowserState | undefined): BrowserState {
  if (which === "repo") return buildBrowserFromFiles(serverEntries(s.feed.files), [], new Set(), s.repoRootId, s.project, previous);
  const ws = workspaceEntries(s.feed.files, s.feed.ignoredFolders, s.lazy);
  return buildBrowserFromFiles(ws.entries, s.feed.folders, ws.ignored, s.wsRootId, s.root, previous);
}

export function usePanelTrees(
  feed: WorkspaceTree,
  lazy: Map<string, LazyListing>,
  tab: Tab,
  root: string | null,
  project: string,
  repoRootId: string,
  wsRootId: string,
  initial: () => Browsers,
): PanelTrees {
  const [browsers, setBrowsers] = useState<Browsers>(initial);
  const [maps, setMaps] = useState(() => ({ repo: new Map<string, Presentation>(), workspace: new Map<string, Presentation>() }));
  const built = useRef<{ files: FileEntry[]; folders: string[]; ignored: string[]; lazy: Map<string, LazyListing>; ids: string } | null>(null);
  const browsersNow = useRef(browsers);
  browsersNow.current = browsers;
  const source = useRef<Source | null>(null);
  source.current = root ? { feed, lazy, root, project, repoRootId, wsRootId } : null;
  // The tab whose browser state is behind the feed, and the wait for its build.
  const stale = useRef<Tab | null>(null);
  const cancelLater = useRef<(() => void) | null>(null);

  const freshen = (which: Tab): BrowserState | undefined => {
    if (stale.current !== which || !source.current) return browsersNow.current[which];
    stale.current = null;
    cancelLater.current?.();
    cancelLater.current = null;
    const next = buildTab(which, source.current, browsersNow.current[which]);
    browsersNow.current = { ...browsersNow.current, [which]: next };
    setBrowsers((prev) => ({ ...prev, [which]: next }));
    return next;
  };
  const freshenRef = useRef(freshen);
  freshenRef.current = freshen;

  useLayoutEffect(() => () => cancelLater.current?.(), []);

  // Before the browser paints, so that a changed file is drawn in the frame its answer arrived in.
  useLayoutEffect(() => {
    // A failed first read leaves the panel without a tree, so that it shows why rather than an empty one.
    if (feed.loading || !feed.answered || !root) return;
    const ids = `${repoRootId}\n${wsRootId}`;
    const last = built.current;
    built.current = { files: feed.files, folders: feed.folders, ignored: feed.ignoredFolders, lazy, ids };
    const paths = feed.changedPaths;
    const behind = stale.current;
    const { repo, workspace } = browsersNow.current;
    const ready = (which: Tab, b: BrowserState | undefined) => b !== undefined || behind === which;
    if (
      last &&
      paths &&
      (last.files === feed.changedFrom || last.files === feed.files) &&
      ready("repo", repo) &&
      ready("workspace", workspace) &&
      lazy.size === 0 &&
      last.lazy === lazy &&
      last.ids === ids &&
      last.folders === feed.folders &&
      last.ignored === feed.ignoredFolders
    ) {
      if (last.files === feed.files) return;
      // A tab left for later is built from the feed as it is then.
      // The Workspace tab's folders stand also when empty, as in a full build: those the service lists
      // and those the workspace's rules ignore.
      const folders = new Set([...feed.folders, ...feed.ignoredFolders]);
      setBrowsers((prev) => ({
        repo: behind === "repo" || !prev.repo ? prev.repo : patchBrowser(prev.repo, repoRootId, feed.files, paths, inServerTab, () => false),
        workspace:
          behind === "workspace" || !prev.workspace
            ? prev.workspace
            : patchBrowser(prev.workspace, wsRootId, feed.files, paths, inWorkspaceTab, (p) => folders.has(p)),
      }));
      setMaps((m) => patchStateMaps(m, feed.files, paths));
      return;
    }
    const other: Tab = tab === "repo" ? "workspace" : "repo";
    const s = source.current!;
    setBrowsers((prev) => {
      const base = prev.repo || prev.workspace ? prev : (recallPanel(root)?.browsers ?? {});
      return { ...base, [tab]: buildTab(tab, s, base[tab]) };
    });
    setMaps(stateMaps(feed.files));
    stale.current = other;
    cancelLater.current?.();
    cancelLater.current = nextFrame(() => {
      const timer = setTimeout(() => freshenRef.current(other), 0);
      cancelLater.current = () => clearTimeout(timer);
    });
    // The shown tab is read when the feed changes, not when it is switched (a switch builds the other tab first).
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [feed.files, feed.folders, feed.ignoredFolders, feed.changedPaths, feed.changedFrom, feed.loading, feed.answered, lazy, root, project, repoRootId, wsRootId]);

  const replace = (next: Browsers) => {
    stale.current = null;
    cancelLater.current?.();
    cancelLater.current = null;
    setBrowsers(next);
  };

  return { browsers, setBrowsers, maps, freshen, replace };
}
