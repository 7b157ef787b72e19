// The Repository panel: the Server and Workspace trees of the current workspace, the path bar, the
// toolbar of file actions, the menus on rows and empty space, and the dialogs they open.
import { Fragment, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { anySubmittable, availableActions, filesUnderSorted, filterUnderFolders, parentFolders, type FileEntry } from "../files/fileEntries";
import { fileCommand, moveCommand } from "../files/commandLines";
import { absolutePath, copyPathText, fileManagerItem, revealInFileManager } from "../files/fileManager";
import type { Presentation, Tally } from "../files/fileStates";
import { useFileCommands } from "../files/useFileCommands";
import { daemonOp } from "../service/daemon";
import { clearNotice, setNotice } from "../service/notices";
import { useDaemon } from "../state/DaemonProvider";
import { useSession } from "../state/SessionProvider";
import { SubmitDialog } from "../submit/SubmitDialog";
import { ContextMenu, type ContextMenuItem } from "../tree/ContextMenu";
import { FileTree } from "../tree/FileTree";
import { idsForPaths, presentIds, revealNodes, setExpandedUnder, type TreeNode } from "../tree/treeNodes";
import { ChoiceDialog } from "../ui/ChoiceDialog";
import { InfoDialog } from "../ui/InfoDialog";
import { tellLateFailure } from "../service/lateFailure";
import { useAlive } from "../service/useAlive";
import { importInto } from "./fileDrop";
import { NewFolderPrompt, RenameWorkspacePrompt } from "./FolderPrompts";
import { MoveRenameDialog } from "./MoveRenameDialog";
import { recallPanel, rememberPanel, type Browsers } from "./panelMemory";
import { RefreshButton } from "./RefreshButton";
import { getRepositoryView, setRepositoryView, subscribeRepositoryView } from "./repositoryView";
import { TransferSummary, type SummaryTracker } from "./TransferSummary";
import {
  isStateful,
  serverRootId,
  shownListings,
  workspaceRootId,
  type BrowserState,
  type LazyListing,
  type Tab,
} from "./treeBuild";
import { ServerHashes } from "./serverHashes";
import { useFileDrop } from "./useFileDrop";
import { usePanelTrees } from "./usePanelTrees";
import { useWorkspaceTree } from "./useWorkspaceTree";

export const PULSE_MS = 2500;

const ACTIONS = [
  { id: "pull", label: "Pull Latest", icon: "assets/pull.svg" },
  { id: "submit", label: "Submit", icon: "assets/submit.svg" },
  { id: "checkout", label: "Checkout", icon: "assets/checkout.svg" },
  { id: "add", label: "Add New", icon: "assets/add.svg" },
  { id: "delete", label: "Delete", icon: "assets/delete.svg" },
  { id: "revert", label: "Revert", icon: "assets/revert.svg" },
] as const;
type ActionId = (typeof ACTIONS)[number]["id"];

const NO_SELECTION: ReadonlySet<string> = new Set();

type Menu = { x: number; y: number; node: TreeNode } | { x: number; y: number; selectAll(): void };

export function RepositoryPanel() {
  const { workspaces, current } = useDaemon();
  const session = useSession();
  const record = workspaces.find((w) => w.root === current) ?? null;
  const root = record ? record.root : null;
  const project = record?.project ?? "";
  const feed = useWorkspaceTree(root);
  const repoRootId = serverRootId(project);
  const wsRootId = root ? workspaceRootId(root) : "";

  const [tab, setTab] = useState<Tab>(() => recallPanel(current)?.tab ?? "workspace");
  const [lazy, setLazy] = useState<Map<string, LazyListing>>(() => new Map());
  const [menu, setMenu] = useState<Menu | null>(null);
  const [moving, setMoving] = useState<{ path: string; isFolder: boolean } | null>(null);
  const [newFolder, setNewFolder] = useState<string | null>(null);
  const [renaming, setRenaming] = useState(false);
  // The submit dialog keeps the workspace it previewed: its files and release list belong to that one.
  const [submitScope, setSubmitScope] = useState<{ root: string; project: string; scope: string[]; release: string[] } | null>(null);
  const [message, setMessage] = useState<ReactNode>(null);
  // The submit dialog's server's rule on descriptions, as last seen while its workspace was shown: the
  // session follows the page to another workspace, whose server's rule says nothing of this one.
  const descriptionRule = useRef(false);
  if (submitScope && submitScope.root === root) descriptionRule.current = session.prefs?.requireDescriptions === true;
  const [pulsing, setPulsing] = useState<ReadonlySet<string>>(new Set());
  const pulseTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const treeBox = useRef<HTMLDivElement>(null);
  const transferRate: SummaryTracker = useRef(null);

  const pulse = useCallback((paths: string[]) => {
    const set = new Set<string>();
    for (const p of paths) {
      set.add(p);
      for (const f of parentFolders(p)) set.add(f);
    }
    setPulsing(set);
    if (pulseTimer.current) clearTimeout(pulseTimer.current);
    pulseTimer.current = setTimeout(() => setPulsing(new Set()), PULSE_MS);
  }, []);
  useEffect(() => () => {
    if (pulseTimer.current) clearTimeout(pulseTimer.current);
  }, []);

  // The service does not announce every change a command makes, so the tree is read again after each.
  const commands = useFileCommands(root, pulse, () => feed.changed(null), project || root || "");

  const trees = usePanelTrees(feed, lazy, tab, root, project, repoRootId, wsRootId, () => recallPanel(current)?.browsers ?? {});
  const { browsers, setBrowsers, maps, freshen } = trees;
  // A tab is built before it is shown.
  const showTab = (which: Tab) => {
    freshen(which);
    setTab(which);
  };

  // A change of workspace: its remembered tab and trees, and no lazy listings of the old one.
  const shownRoot = useRef(current);
  // The browser states of the workspace left, until the switch's own take their place: they are not
  // remembered under the workspace switched to.
  const leftBehind = useRef<Browsers | null>(null);
  useEffect(() => {
    if (shownRoot.current === current) return;
    shownRoot.current = current;
    leftBehind.current = browsers;
    const remembered = recallPanel(current);
    if (remembered) setTab(remembered.tab);
    trees.replace(remembered?.browsers ?? {});
    setLazy(new Map());
    // A path typed or a row chosen in the workspace left means nothing in this one: its menu and
    // dialogs close, and so does a report about one of its files or folders.
    setMenu(null);
    setMessage(null);
    setMoving(null);
    setNewFolder(null);
    setRenaming(false);
    // The files a pull just brought are that workspace's: rows of the same paths here were not pulled.
    if (pulseTimer.current) clearTimeout(pulseTimer.current);
    pulseTimer.current = null;
    setPulsing(new Set());
  }, [current]);

  useEffect(() => {
    if (browsers === leftBehind.current) return;
    leftBehind.current = null;
    if (current && (browsers.repo || browsers.workspace)) rememberPanel(current, { tab, browsers });
  }, [current, tab, browsers]);

  const rootId = tab === "repo" ? repoRootId : wsRootId;
  // In the render that changes workspace the browser states are still those of the one left, until the
  // switch replaces them: a tree of another root is not this workspace's.
  const browser = browsers[tab]?.tree[0]?.id === rootId ? browsers[tab] : undefined;
  const states = tab === "repo" ? maps.repo : maps.workspace;
  const hasPendingChanges = anySubmittable(feed.files);
  const serverHashes = useMemo(() => new ServerHashes(feed.files), [feed.files]);

  // Publishing what the panel shows (not its scroll position: a scroll must not redraw the other panels).
  // A tab with no tree yet (a workspace still being read) shows no tree and selects nothing: the other
  // panels must not go on reading the selection of the workspace left.
  const shownTree = browser?.tree ?? null;
  const shownSelection = browser?.selectedIds ?? NO_SELECTION;
  const shownAnchor = browser?.anchorId ?? null;
  useEffect(() => {
    setRepositoryView((v) => ({
      tab,
      root,
      rootId,
      tree: shownTree,
      selectedIds: shownSelection,
      anchorId: shownAnchor,
      hasPendingChanges,
      serverHashes,
      ...(v.anchorId !== shownAnchor ? { graphPath: null } : {}),
    }));
  }, [shownTree, shownSelection, shownAnchor, tab, root, rootId, hasPendingChanges, serverHashes]);

  const setBrowser = useCallback((which: Tab, patch: Partial<BrowserState>) => {
    setBrowsers((prev) => (prev[which] ? { ...prev, [which]: { ...prev[which]!, ...patch } } : prev));
  }, []);

  const relOf = (id: string, rid = rootId) => (id.startsWith(rid) ? id.slice(rid.length) : "");
  // A selected id whose row has gone (a file moved, deleted or no longer on this tab) stays in the
  // selection, so that it is selected again should the row come back, but selects nothing meanwhile.
  // An id outside the root still means the whole workspace, as the root does.
  const selectedPaths = useMemo(() => {
    if (!shownSelection || !shownTree) return [];
    const present = new Set(presentIds(shownTree, new Set([...shownSelection].filter((id) => id.startsWith(rootId)))));
    return [...shownSelection].filter((id) => !id.startsWith(rootId) || present.has(id)).map((id) => relOf(id));
  }, [shownSelection, shownTree, rootId]);
  const flags = useMemo(() => availableActions(filesUnderSorted(selectedPaths, feed.files), feed.files), [selectedPaths, feed.files]);

  // Every known folder, worked out only when something asks (a drop, a menu, a dialog). Folders that the
  // workspace's rules ignore, and those listed inside them, are folders on disk all the same: a row of
  // one stands for that folder, not for the folder above it.
  const knownFolders = useMemo(() => {
    let set: Set<string> | null = null;
    return () => {
      if (!set) {
        set = new Set(feed.folders);
        for (const f of feed.files) if (f.local) for (const p of parentFolders(f.path)) set.add(p);
        for (const f of feed.ignoredFolders) set.add(f);
        // Only the listings the Workspace tab shows: one of a folder no longer ignored names what was there.
        for (const f of shownListings(feed.ignoredFolders, lazy).ignored) set.add(f);
      }
      return set;
    };
  }, [feed.folders, feed.files, feed.ignoredFolders, lazy]);
  const folderOf = useCallback(
    (path: string) => (path === "" || knownFolders().has(path) ? path : path.includes("/") ? path.slice(0, path.lastIndexOf("/")) : ""),
    [knownFolders],
  );

  const inform = (title: string, text: string) => setMessage(<InfoDialog title={title} text={text} onClose={() => setMessage(null)} />);

  const runAction = (id: ActionId) => {
    const paths = selectedPaths.filter((p) => p !== "");
    switch (id) {
      case "pull":
        return commands.run(fileCommand("pull", paths), { force: { title: "Overwrite your changes?", confirmLabel: "Overwrite" } });
      case "checkout":
        return commands.run(fileCommand("checkout", paths));
      case "add": {
        if (flags.addLabel !== "Don't Add") return commands.run(fileCommand("add", paths));
        // Only the files marked for add are reverted: a revert of the rest would release check-outs,
        // restore deletes and move files back.
        const marked = filterUnderFolders(selectedPaths, feed.files)
          .filter((e) => e.state === "markedForAdd")
          .map((e) => e.path);
        return commands.run(fileCommand("revert", marked));
      }
      case "delete":
        return commands.run(fileCommand("delete", paths));
      case "revert":
        return commands.run(fileCommand("revert", paths), { force: { title: "Discard your changes?", confirmLabel: "Discard" } });
      case "submit": {
        const scope = paths.length === selectedPaths.length ? paths : [];
        const under = scope.length === 0 ? feed.files : filterUnderFolders(scope, feed.files);
        const release = under.filter((e) => e.local && e.state === "checkedOutByMe" && e.detail?.modified === false).map((e) => e.path);
        if (root) setSubmitScope({ root, project: project || root, scope, release });
        return;
      }
    }
  };

  const enabled = (id: ActionId) => !commands.busy && (flags as unknown as Record<string, boolean>)[id];

  const showTallyFiles = (tally: Tally, folder: TreeNode) => {
    const tryTab = (which: Tab) => {
      const b = freshen(which);
      if (!b) return null;
      const ids = idsForPaths(b.tree, which === "repo" ? repoRootId : wsRootId, tally.paths);
      return ids.length > 0 ? { which, b, ids } : null;
    };
    const hit = tryTab(tab) ?? tryTab(tab === "repo" ? "workspace" : "repo");
    if (!hit) return;
    const reveal = new Set(hit.ids);
    let tree = revealNodes(hit.b.tree, reveal);
    if (hit.which === tab) tree = revealNodes(tree, new Set([...(folder.children ?? []).map((c) => c.id)]));
    showTab(hit.which);
    setBrowser(hit.which, { tree, selectedIds: new Set(hit.ids), anchorId: hit.ids[0] });
  };

  // "List Changes" from the panel header. Until the workspace's files have been read there is nothing to
  // select them from (a panel shown again starts with its remembered trees and no files): the list waits
  // for the first answer.
  const listChanges = useRef({ freshen, record, wsRootId, files: feed.files, answered: feed.answered });
  listChanges.current = { freshen, record, wsRootId, files: feed.files, answered: feed.answered };
  const listWaiting = useRef(false);
  const applyListChanges = useRef(() => {});
  useEffect(() => {
    const apply = () => {
      const { freshen: fresh, record: r, wsRootId: rid, files, answered } = listChanges.current;
      // Only a click not applied yet: a panel shown again keeps the tab and selection left since.
      const { listChanges: asked, listChangesDone: done } = getRepositoryView();
      if (asked <= done || !r) return;
      if (!answered) {
        listWaiting.current = true;
        return;
      }
      listWaiting.current = false;
      setRepositoryView({ listChangesDone: asked });
      // A tab left to be built later is built now; one whose build is queued is taken up below.
      fresh("workspace");
      const paths = files.filter((f) => f.local && isStateful(f.state)).map((f) => f.path);
      setTab("workspace");
      // From the Workspace tab as it will be drawn: a build of these files may still be on its way.
      setBrowsers((prev) => {
        const workspace = prev.workspace;
        if (!workspace || workspace.tree[0]?.id !== rid) return prev;
        const ids = idsForPaths(workspace.tree, rid, paths);
        return { ...prev, workspace: { ...workspace, tree: revealNodes(workspace.tree, new Set(ids)), selectedIds: new Set(ids), anchorId: ids[0] ?? null } };
      });
    };
    applyListChanges.current = apply;
    let seen = getRepositoryView().listChanges;
    apply();
    return subscribeRepositoryView(() => {
      const now = getRepositoryView().listChanges;
      if (now !== seen) {
        seen = now;
        apply();
      }
    });
  }, [setBrowsers]);
  useEffect(() => {
    if (listWaiting.current && feed.answered) applyListChanges.current();
  }, [feed.answered, feed.files]);

  // The warning while the workspace's folder can't be watched. It follows the workspace and its text, not
  // the record's object: the service's lists come anew on every "welcome", and a warning the user
  // dismissed stays dismissed until the error goes away or another workspace is shown.
  const watchText =
    feed.watchError && record
      ? `Changes on disk in ${record.project ?? record.root} show within about 30 seconds instead of at once: its folder can’t be watched (${feed.watchError}).`
      : null;
  const watchRoot = record?.root ?? null;
  // Cleared when the workspace changes or the panel closes (before the effect below sets it again).
  useEffect(() => () => clearNotice("watch"), [watchRoot]);
  useEffect(() => {
    if (watchText === null) clearNotice("watch");
    else setNotice("watch", { level: "warning", text: watchText });
  }, [watchText, watchRoot]);

  // The questions and reports of dropped files, shown one at a time in the order they came: the report of
  // a copy that ends while another drop asks its question must not take that question's place.
  const [dropDialogs, setDropDialogs] = useState<{ key: number; node: ReactNode }[]>([]);
  const panelShown = useAlive();
  const dropDialogKey = useRef(0);
  // The open questions of drops, each with its answer for a turn to another workspace.
  const dropQuestions = useRef(new Map<number, () => void>());
  const showDropDialog = (make: (close: () => void) => ReactNode, onTurn?: () => void) => {
    const key = ++dropDialogKey.current;
    const close = () => {
      dropQuestions.current.delete(key);
      setDropDialogs((list) => list.filter((d) => d.key !== key));
    };
    if (onTurn) dropQuestions.current.set(key, onTurn);
    setDropDialogs((list) => [...list, { key, node: make(close) }]);
  };
  // Whether to replace files is asked only while their workspace is shown: a Replace chosen over
  // another workspace would overwrite files of one no longer in view. Its drop copies nothing.
  useEffect(() => {
    const open = dropQuestions.current;
    if (open.size === 0) return;
    const keys = new Set(open.keys());
    for (const cancel of open.values()) cancel();
    open.clear();
    setDropDialogs((list) => list.filter((d) => !keys.has(d.key)));
  }, [current]);

  const dropTargetId = useFileDrop({
    tab,
    rootId: wsRootId,
    hasRecord: record !== null,
    container: treeBox.current,
    folderOf,
    importInto: (into, sources) => {
      if (!root) return;
      void importInto(root, into, sources, {
        request: (op) => daemonOp(op),
        choose: (title, text) =>
          new Promise((resolve) => {
            if (listedRoot.current !== root) {
              resolve("cancel");
              return;
            }
            showDropDialog((close) => {
              const pick = (c: "replace" | "skip" | "cancel") => {
                close();
                resolve(c);
              };
              return (
                <ChoiceDialog
                  title={title}
                  text={text}
                  icon="assets/circle_exclaim.svg"
                  color="orange"
                  options={[
                    { label: "Replace", danger: true, action: () => pick("replace") },
                    { label: "Skip Existing", action: () => pick("skip") },
                    { label: "Cancel", action: () => pick("cancel") },
                  ]}
                  onDismiss={() => pick("cancel")}
                />
              );
            }, () => resolve("cancel"));
          }),
        inform: (title, text) => {
          // A report of a copy into a workspace no longer shown (the page turned away, or the panel closed)
          // is not drawn over another: the page's notices tell it, naming the project it was dropped into.
          if (!panelShown.current || listedRoot.current !== root) {
            tellLateFailure(`Copying the dropped files into ${project || root}`, { message: text });
            return;
          }
          showDropDialog((close) => <InfoDialog title={title} text={text} onClose={close} />);
        },
      });
    },
  });

  // The listing of a folder belongs to the workspace it was asked of: one that answers after a change of
  // workspace is dropped, or its files would show in the same folder of the workspace now shown, and
  // its failure is not reported there.
  const listedRoot = useRef(root);
  listedRoot.current = root;
  // The service answers overlapping requests in any order: of a folder listed twice, only the newest
  // listing counts, or an older answer coming last would show files the folder no longer holds.
  const listings = useRef(new Map<string, number>());
  const listingCount = useRef(0);
  const openLazy = (node: TreeNode) => {
    if (!root) return;
    const asked = root;
    const path = relOf(node.id, wsRootId);
    const key = `${asked}\n${path}`;
    const ticket = ++listingCount.current;
    listings.current.set(key, ticket);
    daemonOp<{ files?: LazyListing["files"]; folders?: string[] }>({ op: "list", workspace: asked, path }).then(
      (a) => {
        if (listings.current.get(key) !== ticket) return;
        listings.current.delete(key);
        if (listedRoot.current !== asked) return;
        setLazy((prev) => {
          // A folder listed again keeps its place: the listings of folders opened inside it come after
          // it, and are read only once its own listing has named them.
          const next = new Map(prev);
          next.set(path, { files: Array.isArray(a?.files) ? a.files : [], folders: Array.isArray(a?.folders) ? a.folders : [] });
          return next;
        });
      },
      (e: { message?: string }) => {
        if (listings.current.get(key) !== ticket) return;
        listings.current.delete(key);
        if (listedRoot.current !== asked) return;
        inform("That folder couldn’t be read", e?.message ?? "");
      },
    );
  };

  // Trees taken from the panel memory (a panel shown again, a workspace switched back to) keep their
  // open ignored folders, whose listings went with the panel or the workspace left: each is listed
  // again once, or it would stand open and empty.
  const relist = useRef(true);
  if (shownRoot.current !== current) relist.current = true;
  const workspaceBrowser = browsers.workspace;
  useEffect(() => {
    const tree = workspaceBrowser?.tree;
    if (!relist.current || !root || !feed.answered || !tree || tree[0]?.id !== wsRootId) return;
    relist.current = false;
    const open: TreeNode[] = [];
    const walk = (list: readonly TreeNode[]) => {
      for (const n of list) {
        if (n.lazy && n.expanded) open.push(n);
        if (n.expanded && n.children) walk(n.children);
      }
    };
    walk(tree);
    // Only folders the workspace still ignores: a remembered tree may be drawn before the feed's own.
    const ignored = new Set(feed.ignoredFolders);
    for (const n of open) {
      const path = relOf(n.id, wsRootId);
      if (ignored.has(path) && !lazy.has(path)) openLazy(n);
    }
    // Once per tree taken over, not on every change of it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [workspaceBrowser, feed.answered, feed.ignoredFolders, root, wsRootId]);

  const siblingsOf = (parent: string) => {
    const names = new Set<string>();
    const prefix = parent === "" ? "" : `${parent}/`;
    const take = (p: string) => {
      if (p.startsWith(prefix) && !p.slice(prefix.length).includes("/") && p.length > prefix.length) names.add(p.slice(prefix.length));
    };
    for (const f of knownFolders()) take(f);
    for (const f of feed.files) if (f.local) take(f.path);
    // The files of an ignored folder are on disk too, though only its listing names them.
    for (const f of shownListings(feed.ignoredFolders, lazy).listings.get(parent)?.files ?? []) take(f.path);
    return names;
  };

  const fm = fileManagerItem();
  const rowMenu = (node: TreeNode): ContextMenuItem[] => {
    const single = selectedPaths.length <= 1;
    const path = relOf(node.id);
    const abs = root ? absolutePath(root, path) : "";
    const items: ContextMenuItem[] = ACTIONS.map((a) => ({
      key: a.id,
      label: a.id === "add" ? flags.addLabel : a.label,
      icon: a.icon,
      disabled: !enabled(a.id),
      onClick: () => void runAction(a.id),
    }));
    items.push({ key: "sep1", separator: true });
    if (tab === "workspace") {
      items.push({ key: "new-folder", label: "New Folder…", icon: "assets/circle_add.svg", hotkey: "N", disabled: !single, onClick: () => setNewFolder(folderOf(path)) });
    }
    if (tab === "workspace" && node.isRoot) {
      items.push({ key: "rename", label: "Rename…", icon: "assets/move_or_rename.svg", disabled: !single, onClick: () => setRenaming(true) });
    } else {
      items.push({
        key: "move",
        label: "Move or Rename…",
        icon: "assets/move_or_rename.svg",
        disabled: !single || !!node.isRoot,
        onClick: () => setMoving({ path, isFolder: node.type === "folder" }),
      });
    }
    items.push({ key: "sep2", separator: true });
    items.push({ key: "reveal", label: fm.label, icon: "assets/folder.svg", hotkey: fm.hotkey, disabled: !single || !root, onClick: () => revealInFileManager([abs]) });
    items.push({ key: "copy", label: "Copy Path", disabled: !single || !root, onClick: () => copyPathText(abs) });
    return items;
  };

  const emptyMenu = (selectAll: () => void): ContextMenuItem[] => {
    const items: ContextMenuItem[] = [];
    if (tab === "workspace" && current) {
      items.push({ key: "new-folder", label: "New Folder…", icon: "assets/circle_add.svg", hotkey: "N", disabled: !record, onClick: () => setNewFolder("") });
      items.push({ key: "sep0", separator: true });
    }
    items.push({ key: "reveal", label: fm.label, icon: "assets/folder.svg", hotkey: fm.hotkey, disabled: !current, onClick: () => current && revealInFileManager([current]) });
    items.push({ key: "copy", label: "Copy Path", disabled: !current, onClick: () => current && copyPathText(current) });
    items.push({ key: "sep1", separator: true });
    items.push({ key: "select-all", label: "Select All", onClick: selectAll });
    const all = (expand: boolean) => {
      if (!browser) return;
      setBrowser(tab, { tree: setExpandedUnder(browser.tree, rootId, expand) });
      if (!expand || tab !== "workspace") return;
      // Ignored folders opened here are listed, as when each is unfolded by hand.
      const folded: TreeNode[] = [];
      const walk = (list: readonly TreeNode[]) => {
        for (const n of list) {
          if (n.lazy && !n.expanded) folded.push(n);
          if (n.children) walk(n.children);
        }
      };
      walk(browser.tree);
      for (const n of folded) openLazy(n);
    };
    items.push({ key: "expand", label: "Expand All", onClick: () => all(true) });
    items.push({ key: "collapse", label: "Collapse All", onClick: () => all(false) });
    items.push({ key: "sep2", separator: true });
    items.push({ key: "refresh", label: "Refresh", icon: "assets/refresh.svg", hotkey: "R", onClick: () => root && void daemonOp({ op: "refresh", workspace: root }).catch(() => {}) });
    return items;
  };

  // A tree remembered from an earlier visit is not shown before this visit's feed has answered: until
  // then the state maps are still those of the workspace left.
  const shownBrowser = feed.answered ? browser : undefined;
  let body: ReactNode;
  if (!record) body = <p className="workspace-tree-notice">No workspace folder is linked. Open Projects from the globe to link one.</p>;
  else if (feed.error && !shownBrowser)
    body = (
      <p className="workspace-tree-notice">
        {feed.error}{" "}
        <button type="button" className="nrv-btn workspace-tree-retry" onClick={feed.retry}>
          Retry
        </button>
      </p>
    );
  else if (feed.loading || !browser || !shownBrowser) body = <p className="workspace-tree-notice">Reading {record.root}…</p>;
  else
    body = (
      <FileTree
        key={tab}
        nodes={browser.tree}
        setNodes={(tree) => setBrowser(tab, { tree })}
        mode={tab}
        selectedIds={browser.selectedIds}
        anchorId={browser.anchorId}
        onSelect={(ids, anchorId) => setBrowser(tab, { selectedIds: ids, anchorId })}
        sort={browser.sort}
        setSort={(sort) => setBrowser(tab, { sort })}
        scrollTop={browser.scrollTop}
        setScrollTop={(scrollTop) => setBrowser(tab, { scrollTop })}
        visible
        rootId={rootId}
        states={states}
        onStateChip={(p: Presentation) =>
          setMessage(<InfoDialog title={p.title} text={p.text} icon={p.icon} color={p.color} onClose={() => setMessage(null)} />)
        }
        onTallyChip={showTallyFiles}
        pulsing={pulsing}
        dropTargetId={tab === "workspace" ? dropTargetId : null}
        onLazyFolder={openLazy}
        onRowMenu={(x, y, node) => setMenu({ x, y, node })}
        onEmptyMenu={(x, y, selectAll) => setMenu({ x, y, selectAll })}
      />
    );

  // The files listed in opened ignored folders are there too: a move onto one would fail on disk.
  const existingPaths = useMemo(() => {
    if (!moving) return new Set<string>();
    const set = new Set(feed.files.map((f: FileEntry) => f.path));
    for (const listing of shownListings(feed.ignoredFolders, lazy).listings.values()) for (const f of listing.files) set.add(f.path);
    return set;
  }, [moving, feed.files, feed.ignoredFolders, lazy]);
  // A move must not land on any folder of the project, also one that is only on the server so far.
  const existingFolders = useMemo(() => {
    if (!moving) return new Set<string>();
    const set = new Set(knownFolders());
    for (const f of feed.files) for (const p of parentFolders(f.path)) set.add(p);
    return set;
  }, [moving, feed.files, knownFolders]);

  return (
    <div className="repo-panel">
      <div className="panel-tabs" role="tablist">
        {(["repo", "workspace"] as const).map((t) => (
          <button key={t} type="button" role="tab" aria-selected={tab === t} className={`panel-tab${tab === t ? " panel-tab--active" : ""}`} onClick={() => showTab(t)}>
            <img className={`tab-icon tab-icon--${t}`} src={t === "repo" ? "assets/repo.svg" : "assets/workspace.svg"} alt="" />
            {t === "repo" ? "Server" : "Workspace"}
          </button>
        ))}
      </div>
      <div className="repo-path-row">
        <input
          className="path-bar"
          aria-label="Location"
          readOnly
          value={tab === "repo" ? record?.project || "No project selected" : current || "No workspace folder"}
        />
      </div>
      <div className="toolbar-wrap">
        <div className={`toolbar${commands.busy ? " toolbar--busy" : ""}`}>
          {/* A rescan belongs to the workspace it was asked for: another workspace's button starts idle. */}
          <RefreshButton key={root ?? ""} refresh={() => (root ? daemonOp({ op: "refresh", workspace: root }) : Promise.reject())} />
          {ACTIONS.map((a) => {
            const on = enabled(a.id);
            return (
              <button
                key={a.id}
                type="button"
                className={`toolbar-btn${on ? "" : " toolbar-btn--disabled"}`}
                aria-disabled={!on}
                data-action={a.id}
                onClick={() => on && void runAction(a.id)}
              >
                <img src={a.icon} alt="" />
                <span>{a.id === "add" ? flags.addLabel : a.label}</span>
              </button>
            );
          })}
          {!commands.busy && <TransferSummary beside tracker={transferRate} />}
        </div>
        {commands.busy && <TransferSummary tracker={transferRate} />}
      </div>
      <div className="repo-panel-body" ref={treeBox}>
        {body}
      </div>
      {menu && (
        <ContextMenu x={menu.x} y={menu.y} items={"node" in menu ? rowMenu(menu.node) : emptyMenu(menu.selectAll)} onClose={() => setMenu(null)} />
      )}
      {moving && (
        <MoveRenameDialog
          currentPath={moving.path}
          isFolder={moving.isFolder}
          existingPaths={existingPaths}
          existingFolders={existingFolders}
          busy={commands.busy}
          onCancel={() => setMoving(null)}
          // Closes this dialog only: one opened since (in another workspace) keeps what was typed in it.
          onConfirm={(to) => void commands.run(moveCommand(moving.path, to), { onDone: () => setMoving((m) => (m === moving ? null : m)) })}
        />
      )}
      {newFolder !== null && root && <NewFolderPrompt root={root} parent={newFolder} siblings={siblingsOf(newFolder)} project={project || root} shownRoot={listedRoot} onClose={() => setNewFolder(null)} />}
      {renaming && root && <RenameWorkspacePrompt root={root} project={project || root} shownRoot={listedRoot} onClose={() => setRenaming(false)} />}
      {submitScope && (
        <SubmitDialog
          root={submitScope.root}
          scope={submitScope.scope}
          release={submitScope.release}
          requireDescriptions={descriptionRule.current}
          project={submitScope.project}
          shownRoot={listedRoot}
          onClose={(revision) => {
            setSubmitScope(null);
            feed.changed(null);
            if (revision !== null) setRepositoryView((v) => ({ submits: v.submits + 1 }));
          }}
          onSubmitted={() => {
            feed.changed(null);
            setRepositoryView((v) => ({ submits: v.submits + 1 }));
          }}
        />
      )}
      {message}
      {dropDialogs.length > 0 && <Fragment key={dropDialogs[0].key}>{dropDialogs[0].node}</Fragment>}
      {commands.dialog}
    </div>
  );
}

