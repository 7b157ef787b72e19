import { act, useEffect, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FileEntry } from "../files/fileEntries";
import { mergeFiles } from "./feedMerge";
import { buildBrowserFromFiles, serverEntries, workspaceEntries, type LazyListing, type Tab } from "./treeBuild";
import { EMPTY_FEED, TreeFeed, type FeedState, type TreeAnswer } from "./treeFeed";
import { usePanelTrees, type PanelTrees } from "./usePanelTrees";
import type { WorkspaceTree } from "./useWorkspaceTree";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const e = (path: string, state = "upToDate", extra: Partial<FileEntry> = {}): FileEntry => ({ path, state, local: true, revision: 1, ...extra });
const FILES = [e("Art/a.png"), e("Art/b.png", "modified"), e("Code/new.cpp", "notAdded", { revision: null }), e("Old/gone.txt", "markedForDelete", { local: false })];
const NO_LAZY = new Map<string, LazyListing>();

const feedOf = (files: FileEntry[], changedPaths: string[] | null = null, changedFrom: FileEntry[] | null = null): WorkspaceTree => ({
  files,
  folders: ["Art"],
  ignoredFolders: [],
  loading: false,
  error: null,
  watchError: null,
  changedPaths,
  changedFrom,
  answered: true,
  retry: () => {},
  changed: () => {},
});

// What a full build of each tab gives for these files.
const full = (files: FileEntry[]) => ({
  repo: buildBrowserFromFiles(serverEntries(files), [], new Set(), "Game/", "Game").tree,
  workspace: buildBrowserFromFiles(workspaceEntries(files, [], NO_LAZY).entries, ["Art"], new Set(), "/ws/", "/ws").tree,
});

let host: HTMLDivElement;
let root: Root;
let trees: PanelTrees;
function Panel({ feed, tab }: { feed: WorkspaceTree; tab: Tab }) {
  trees = usePanelTrees(feed, NO_LAZY, tab, "/ws", "Game", "Game/", "/ws/", () => ({}));
  return null;
}
const show = (feed: WorkspaceTree, tab: Tab = "workspace") => act(() => root.render(<Panel feed={feed} tab={tab} />));

beforeEach(() => {
  vi.useFakeTimers();
  host = document.createElement("div");
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  vi.useRealTimers();
});

describe("usePanelTrees", () => {
  it.each(["workspace", "repo"] as const)("builds the shown tab (%s) at once and the other one a frame later, each as a full build", (tab) => {
    const other = tab === "repo" ? "workspace" : "repo";
    show(feedOf(FILES), tab);
    expect(trees.browsers[tab]!.tree).toEqual(full(FILES)[tab]);
    expect(trees.browsers[other]).toBeUndefined();
    act(() => void vi.advanceTimersByTime(50));
    expect(trees.browsers[other]!.tree).toEqual(full(FILES)[other]);
  });

  it("a tab read before its build is built there and then, and not again later", () => {
    show(feedOf(FILES));
    let repo;
    act(() => void (repo = trees.freshen("repo")));
    expect(repo!.tree).toEqual(full(FILES).repo);
    expect(trees.browsers.repo).toBe(repo);
    act(() => void vi.advanceTimersByTime(50));
    expect(trees.browsers.repo).toBe(repo);
  });

  it("a change while the other tab waits patches the shown one; the other is built from the files as they are then", () => {
    show(feedOf(FILES));
    const changed = mergeFiles(FILES, [e("Art/b.png", "checkedOutByMe"), e("Code/more.cpp", "notAdded", { revision: null })], ["Art/a.png"]);
    show(feedOf(changed, ["Art/b.png", "Code/more.cpp", "Art/a.png"], FILES));
    act(() => void vi.advanceTimersByTime(50));
    const canonical = (t: unknown) => JSON.parse(JSON.stringify(t, (_, v) => (Array.isArray(v) ? [...v].sort((a, b) => (a.id < b.id ? -1 : 1)) : v)));
    expect(canonical(trees.browsers.workspace!.tree)).toEqual(canonical(full(changed).workspace));
    expect(trees.browsers.repo!.tree).toEqual(full(changed).repo);
    expect(trees.maps.repo.has("Art/b.png")).toBe(true);
  });
});

describe("usePanelTrees with ignored folders", () => {
  // A file the server has inside a folder the workspace's rules ignore (it was submitted before the rule).
  const IGNORED = ["Saved"];
  const FOLDERS = ["Art"];
  const tracked = e("Saved/config.ini");
  const feedWith = (files: FileEntry[], changedPaths: string[] | null = null, changedFrom: FileEntry[] | null = null): WorkspaceTree => ({
    ...feedOf(files, changedPaths, changedFrom),
    folders: FOLDERS,
    ignoredFolders: IGNORED,
  });
  const fullWorkspace = (files: FileEntry[]) =>
    buildBrowserFromFiles(workspaceEntries(files, IGNORED, NO_LAZY).entries, FOLDERS, new Set(IGNORED), "/ws/", "/ws").tree;
  const ids = (nodes: { id: string; children?: unknown[] }[]): string[] => nodes.flatMap((n) => [n.id, ...ids((n.children ?? []) as typeof nodes)]).sort();

  it("the last file leaving an ignored folder on disk keeps the folder's row, as a full build does", () => {
    const before = [...FILES, tracked];
    show(feedWith(before));
    expect(ids(trees.browsers.workspace!.tree)).toContain("/ws/Saved/config.ini");
    const changed = mergeFiles(before, [e("Saved/config.ini", "modified", { local: false })], []);
    show(feedWith(changed, ["Saved/config.ini"], before));
    expect(ids(trees.browsers.workspace!.tree)).toEqual(ids(fullWorkspace(changed)));
    expect(ids(trees.browsers.workspace!.tree)).toContain("/ws/Saved");
  });
});

describe("usePanelTrees fed by the tree feed", () => {
  // Two partial answers can land before the page draws (the service answered the second while the page
  // was busy); the tree drawn then must hold both rounds' changes, not only the last one's.
  it("two answers drawn in one go both reach the tree", async () => {
    const answers: ((a: TreeAnswer) => void)[] = [];
    let emit: (e: { workspace?: unknown; paths?: unknown }) => void = () => {};
    let frames: (() => void)[] = [];
    function Fed() {
      const [state, setState] = useState<FeedState>(EMPTY_FEED);
      useEffect(() => {
        const f = new TreeFeed("/ws", EMPTY_FEED, {
          request: () => new Promise((resolve) => answers.push(resolve)),
          subscribe: (h) => ((emit = h), () => (emit = () => {})),
          frame: (run) => (frames.push(run), () => (frames = frames.filter((r) => r !== run))),
          timer: () => () => {},
          publish: setState,
        });
        return () => f.stop();
      }, []);
      const feed = { ...state, retry: () => {}, changed: () => {} };
      trees = usePanelTrees(feed, NO_LAZY, "workspace", "/ws", "Game", "Game/", "/ws/", () => ({}));
      return null;
    }
    const flush = () => new Promise((r) => setTimeout(r, 0));
    const runFrames = () => frames.splice(0).forEach((f) => f());
    vi.useRealTimers();
    act(() => root.render(<Fed />));
    await act(async () => {
      answers.shift()!({ files: FILES, folders: ["Art"], ignoredFolders: [] });
      await flush();
    });
    expect(trees.browsers.workspace!.tree).toEqual(full(FILES).workspace);
    await act(async () => {
      emit({ workspace: "/ws", paths: ["Art/b.png"] });
      runFrames();
      // The first round's request is out; a second event comes meanwhile.
      emit({ workspace: "/ws", paths: ["Code/more.cpp"] });
      answers.shift()!({ files: [e("Art/b.png", "checkedOutByMe")], folders: [], ignoredFolders: [], gone: [] });
      await flush();
      answers.shift()!({ files: [e("Code/more.cpp", "notAdded", { revision: null })], folders: [], ignoredFolders: [], gone: [] });
      await flush();
    });
    const both = mergeFiles(FILES, [e("Art/b.png", "checkedOutByMe"), e("Code/more.cpp", "notAdded", { revision: null })], []);
    const ids = (nodes: { id: string; children?: unknown[] }[]): string[] => nodes.flatMap((n) => [n.id, ...ids((n.children ?? []) as typeof nodes)]).sort();
    expect(ids(trees.browsers.workspace!.tree)).toEqual(ids(full(both).workspace));
    expect(trees.maps.workspace.get("Art/b.png")?.kind).toBe("checkedOutByMe");
  });
});
