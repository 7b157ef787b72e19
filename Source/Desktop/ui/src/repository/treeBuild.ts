// The two tabs' entries, listings, trees and state maps, built from the feed.
import type { FileEntry } from "../files/fileEntries";
import { findByPath } from "./feedMerge";
import { fileStateMap, noteStateChange, type FileStateEntry, type Presentation } from "../files/fileStates";
import { formatBytes, formatLocalTime } from "../format/format";
import { expandedIds, expandIds, nodeOf, treeFromListing, type ListingEntry, type TreeNode } from "../tree/treeNodes";

export type Tab = "repo" | "workspace";

export interface SortOrder {
  column: "name" | "status" | "size" | "modified";
  direction: "asc" | "desc";
}

export interface BrowserState {
  tree: TreeNode[];
  selectedIds: ReadonlySet<string>;
  anchorId: string | null;
  sort: SortOrder;
  scrollTop: number;
}

export interface LazyListing {
  files: { path: string; size?: number | null; modifiedMs?: number | null }[];
  folders: string[];
}

export const SERVER_TAB_STATES = new Set(["checkedOutByMe", "lockedByMeElsewhere", "lockedByOther", "markedForDelete", "movedAway"]);
const STATELESS = new Set(["upToDate", "unknown", "ignored"]);

export function serverRootId(project: string): string {
  return `${project}/`;
}

export function workspaceRootId(root: string): string {
  return root.endsWith("/") ? root : `${root}/`;
}

export function serverEntries(files: readonly FileEntry[]): FileEntry[] {
  return files.filter(inServerTab);
}

export function workspaceEntries(
  files: readonly FileEntry[],
  ignoredFolders: readonly string[],
  lazy: ReadonlyMap<string, LazyListing>,
): { entries: FileEntry[]; ignored: Set<string> } {
  const entries = files.filter(inWorkspaceTab);
  const { ignored, listings } = shownListings(ignoredFolders, lazy);
  for (const listing of listings.values()) {
    for (const f of listing.files) entries.push({ path: f.path, size: f.size, modifiedMs: f.modifiedMs, state: "ignored", local: true });
  }
  return { entries, ignored };
}

// The listings the Workspace tab shows: those of folders the workspace ignores (and of folders listed
// inside them), with every ignored folder so named.
export function shownListings(
  ignoredFolders: readonly string[],
  lazy: ReadonlyMap<string, LazyListing>,
): { ignored: Set<string>; listings: Map<string, LazyListing> } {
  const ignored = new Set(ignoredFolders);
  const listings = new Map<string, LazyListing>();
  for (const [folder, listing] of lazy) {
    if (!ignored.has(folder)) continue;
    for (const f of listing.folders) ignored.add(f);
    listings.set(folder, listing);
  }
  return { ignored, listings };
}

// One level of a listing or tree being built: its nodes in insertion order, where each name sits, and
// the levels of its folders.
interface Level<N> {
  nodes: N[];
  at: Map<string, number>;
  folders: Map<string, Level<N>>;
}

const newLevel = <N>(): Level<N> => ({ nodes: [], at: new Map(), folders: new Map() });

// A name already at the level keeps its place and takes the new node.
function put<N>(level: Level<N>, name: string, node: N): void {
  const at = level.at.get(name);
  if (at === undefined) {
    level.at.set(name, level.nodes.length);
    level.nodes.push(node);
  } else level.nodes[at] = node;
}

interface NodeMaker<N> {
  // A folder node at `path` whose children are the list `children` (filled as the build goes on).
  folder(name: string, path: string, ignored: boolean, children: N[]): N;
  file(entry: FileEntry, name: string, parentPath: string): N;
}

// The folders first (the folder list, then the ignored set), then the files, each created along its
// path; a file takes the place of a folder of the same name, and a folder that of a file. Each level's
// node list is the very list its folder node holds as children, so the build is done when the last
// file is in. Files come sorted by path, so most share the level of the one before.
function buildLevels<N>(files: readonly FileEntry[], folders: readonly string[], ignored: ReadonlySet<string>, make: NodeMaker<N>): N[] {
  const top = newLevel<N>();
  const levelOf = (segments: readonly string[]): Level<N> => {
    let level = top;
    let path = "";
    for (let i = 0; i < segments.length; i++) {
      const name = segments[i];
      path = i === 0 ? name : `${path}/${name}`;
      let inner = level.folders.get(name);
      if (!inner) {
        inner = newLevel<N>();
        put(level, name, make.folder(name, path, ignored.has(path), inner.nodes));
        level.folders.set(name, inner);
      }
      level = inner;
    }
    return level;
  };
  for (const folder of folders) levelOf(folder.split("/"));
  for (const folder of ignored) levelOf(folder.split("/"));
  let lastDir: string | null = null;
  let lastLevel = top;
  for (const f of files) {
    const slash = f.path.lastIndexOf("/");
    const dir = slash < 0 ? "" : f.path.slice(0, slash);
    if (slash < 0) lastLevel = top;
    else if (dir !== lastDir) lastLevel = levelOf(dir.split("/"));
    lastDir = slash < 0 ? null : dir;
    const name = slash < 0 ? f.path : f.path.slice(slash + 1);
    put(lastLevel, name, make.file(f, name, dir));
    // A file in place of a folder: the folder's level is gone (the file's own level stays).
    lastLevel.folders.delete(name);
  }
  return top.nodes;
}

const LISTING: NodeMaker<ListingEntry> = {
  folder: (name, _path, ignored, children) => (ignored ? { name, type: "folder", ignored: true, lazy: true, children } : { name, type: "folder", children }),
  file: (e, name) => fileListing(e, name),
};

export function listingFromFiles(files: readonly FileEntry[], folders: readonly string[], ignored: ReadonlySet<string>): ListingEntry[] {
  return buildLevels(files, folders, ignored, LISTING);
}

// The same tree as `treeFromListing` of `listingFromFiles`, made in one pass without the listing, with
// the folders of `expanded` open.
export function treeFromFiles(
  files: readonly FileEntry[],
  folders: readonly string[],
  ignored: ReadonlySet<string>,
  rootId: string,
  rootName: string,
  expanded: ReadonlySet<string> = new Set(),
): TreeNode[] {
  const children = buildLevels<TreeNode>(files, folders, ignored, {
    folder: (name, path, isIgnored, kids) => {
      const id = rootId + path;
      const node: TreeNode = { id, name, type: "folder", size: "--", modified: NO_TIME };
      if (isIgnored) {
        node.ignored = true;
        node.lazy = true;
      }
      node.expanded = expanded.has(id);
      node.children = kids;
      return node;
    },
    file: (e, name, parentPath) => fileNode(e, name, parentPath, rootId),
  });
  return [{ id: rootId, name: rootName, type: "folder", isRoot: true, expanded: true, size: "--", modified: NO_TIME, children }];
}

const NO_TIME = formatLocalTime(null);

export const DEFAULT_SORT: SortOrder = { column: "name", direction: "asc" };

// A fresh tree for a tab that takes over the previous state's open folders, selection, sort and scroll.
export function buildBrowser(listing: readonly ListingEntry[], rootId: string, rootName: string, previous?: BrowserState | null): BrowserState {
  const tree = treeFromListing(listing, rootId, rootName);
  return takeOver(previous ? expandIds(tree, openFolders(previous, rootId)) : tree, rootId, previous);
}

// As `buildBrowser` of `listingFromFiles`, in one pass.
export function buildBrowserFromFiles(
  files: readonly FileEntry[],
  folders: readonly string[],
  ignored: ReadonlySet<string>,
  rootId: string,
  rootName: string,
  previous?: BrowserState | null,
): BrowserState {
  return takeOver(treeFromFiles(files, folders, ignored, rootId, rootName, previous ? openFolders(previous, rootId) : undefined), rootId, previous);
}

// A root of another id (the project renamed) carries the same paths: an id under the old root names the
// same row under the new one.
function underRoot(previous: BrowserState, rootId: string): (id: string) => string {
  const oldRoot = previous.tree[0]?.id;
  return (id) => (oldRoot !== undefined && oldRoot !== rootId && id.startsWith(oldRoot) ? rootId + id.slice(oldRoot.length) : id);
}

// The folders open in the previous state, by their ids under the new root.
function openFolders(previous: BrowserState, rootId: string): Set<string> {
  const open = expandedIds(previous.tree);
  const moved = underRoot(previous, rootId);
  return previous.tree[0]?.id === rootId ? open : new Set([...open].map(moved));
}

function takeOver(tree: TreeNode[], rootId: string, previous?: BrowserState | null): BrowserState {
  if (!previous) return { tree, selectedIds: new Set([rootId]), anchorId: rootId, sort: DEFAULT_SORT, scrollTop: 0 };
  // The rows chosen under the old root stay chosen under the new one, rather than standing outside it
  // for the whole workspace.
  const oldRoot = previous.tree[0]?.id;
  const moved = underRoot(previous, rootId);
  const selectedIds = oldRoot === undefined || oldRoot === rootId ? previous.selectedIds : new Set([...previous.selectedIds].map(moved));
  const anchorId = previous.anchorId === null ? null : moved(previous.anchorId);
  // The top row is built open; one the user folded stays folded.
  const [top, ...rest] = tree;
  const folded = previous.tree[0]?.expanded === false && top?.isRoot ? [{ ...top, expanded: false }, ...rest] : tree;
  return { tree: folded, selectedIds, anchorId, sort: previous.sort, scrollTop: previous.scrollTop };
}

export function stateEntries(files: readonly FileEntry[]): FileStateEntry[] {
  return files.filter((e) => !STATELESS.has(e.state)).map((e) => ({ path: e.path, status: e.state, detail: e.detail }));
}

export function stateMaps(files: readonly FileEntry[]): { repo: Map<string, Presentation>; workspace: Map<string, Presentation> } {
  const all = stateEntries(files);
  return { workspace: fileStateMap(all), repo: fileStateMap(all.filter((e) => SERVER_TAB_STATES.has(e.status))) };
}

export function isStateful(state: string): boolean {
  return !STATELESS.has(state);
}

// ------------------------------------------------------------------ small changes without a rebuild

export function inServerTab(e: FileEntry): boolean {
  return (e.revision !== null && e.revision !== undefined) || SERVER_TAB_STATES.has(e.state);
}

export function inWorkspaceTab(e: FileEntry): boolean {
  return e.local === true && e.state !== "markedForDelete";
}

function fileListing(e: FileEntry, name: string): ListingEntry {
  const node: ListingEntry = { name, type: "file", sizeBytes: e.size ?? null, modifiedMs: e.modifiedMs ?? null };
  if (e.revision !== null && e.revision !== undefined) node.revisionCount = e.revision;
  if (e.state === "ignored") node.ignored = true;
  return node;
}

// The node `nodeOf` makes of `fileListing`, made directly.
function fileNode(e: FileEntry, name: string, parentPath: string, rootId: string): TreeNode {
  const node: TreeNode = {
    id: parentPath === "" ? rootId + name : `${rootId}${parentPath}/${name}`,
    name,
    type: "file",
    size: formatBytes(e.size ?? null),
    modified: formatLocalTime(e.modifiedMs ?? null),
  };
  if (e.revision !== null && e.revision !== undefined) node.revisionCount = e.revision;
  if (e.state === "ignored") node.ignored = true;
  return node;
}

// One level of the tree with the file at `segments` set to `entry` (or removed); null when unchanged.
function patchLevel(
  children: TreeNode[],
  parentPath: string,
  segments: string[],
  i: number,
  entry: FileEntry | null,
  rootId: string,
  keepFolder: (path: string) => boolean,
  fileAt: (path: string) => FileEntry | null,
): TreeNode[] | null {
  const name = segments[i];
  const at = children.findIndex((n) => n.name === name);
  if (i === segments.length - 1) {
    if (entry) {
      // Files below a name make it a folder, as in a full build, even when a file has that name too.
      if (at >= 0 && children[at].type === "folder" && (children[at].children?.length ?? 0) > 0) return null;
      const node = fileNode(entry, name, parentPath, rootId);
      const out = children.slice();
      if (at >= 0) out[at] = node;
      else out.push(node);
      return out;
    }
    if (at < 0 || children[at].type !== "file") return null;
    return children.filter((_, k) => k !== at);
  }
  const path = parentPath === "" ? name : `${parentPath}/${name}`;
  let folder = at >= 0 ? children[at] : null;
  if (!folder || folder.type !== "folder") {
    // A file of this name gives way to the folder that a file below it makes.
    if (!entry) return null;
    folder = nodeOf({ name, type: "folder", children: [] }, parentPath, rootId);
  }
  const inner = patchLevel(folder.children ?? [], path, segments, i + 1, entry, rootId, keepFolder, fileAt);
  if (!inner) return null;
  const out = children.slice();
  if (inner.length === 0) {
    // An emptied folder shows again the file of its name that it stood in front of.
    const hidden = fileAt(path);
    if (hidden) {
      const node = fileNode(hidden, name, parentPath, rootId);
      if (at >= 0) out[at] = node;
      else out.push(node);
      return out;
    }
  }
  if (inner.length === 0 && !keepFolder(path)) {
    if (at >= 0) out.splice(at, 1);
    return out;
  }
  const next = { ...folder, children: inner };
  if (at >= 0) out[at] = next;
  else out.push(next);
  return out;
}

// The browser state with the changed paths set from the new entries, for the entries `include` takes.
export function patchBrowser(
  browser: BrowserState,
  rootId: string,
  files: readonly FileEntry[],
  paths: readonly string[],
  include: (e: FileEntry) => boolean,
  keepFolder: (path: string) => boolean,
): BrowserState {
  const [root] = browser.tree;
  let children = root.children ?? [];
  const fileAt = (path: string): FileEntry | null => {
    const found = findByPath(files, path);
    return found && include(found) ? found : null;
  };
  for (const path of paths) {
    children = patchLevel(children, "", path.split("/"), 0, fileAt(path), rootId, keepFolder, fileAt) ?? children;
  }
  return children === root.children ? browser : { ...browser, tree: [{ ...root, children }] };
}

// The state maps with the changed paths set from the new entries. A map none of the paths changes stays
// the same object; a changed one notes what changed (for the tallies drawn from the map before).
export function patchStateMaps(
  maps: { repo: Map<string, Presentation>; workspace: Map<string, Presentation> },
  files: readonly FileEntry[],
  paths: readonly string[],
): { repo: Map<string, Presentation>; workspace: Map<string, Presentation> } {
  const repo = editable(maps.repo);
  const workspace = editable(maps.workspace);
  for (const path of paths) {
    const e = findByPath(files, path);
    const p = e && !STATELESS.has(e.state) ? fileStateMap([{ path, status: e.state, detail: e.detail }]).get(path) : undefined;
    workspace.set(path, p);
    repo.set(path, p && SERVER_TAB_STATES.has(e!.state) ? p : undefined);
  }
  return { repo: repo.done(paths), workspace: workspace.done(paths) };
}

// A map copied on its first change.
function editable(map: Map<string, Presentation>) {
  let out: Map<string, Presentation> | null = null;
  return {
    set(path: string, p: Presentation | undefined) {
      if (p === undefined && !(out ?? map).has(path)) return;
      out ??= new Map(map);
      if (p === undefined) out.delete(path);
      else out.set(path, p);
    },
    done(paths: readonly string[]): Map<string, Presentation> {
      if (!out) return map;
      noteStateChange(out, map, paths);
      return out;
    },
  };
}
