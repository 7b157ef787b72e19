// The two tabs' entries, listings, trees and state maps, built from the feed.
import type { FileEntry } from "../files/fileEntries";
import { fileStateMap, type FileStateEntry, type Presentation } from "../files/fileStates";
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
  const ignored = new Set(ignoredFolders);
  for (const [folder, listing] of lazy) {
    if (!ignored.has(folder)) continue;
    for (const f of listing.folders) ignored.add(f);
    for (const f of listing.files) entries.push({ path: f.path, size: f.size, modifiedMs: f.modifiedMs, state: "ignored", local: true });
  }
  return { entries, ignored };
}

interface Building extends ListingEntry {
  kids?: Map<string, Building>;
}

export function listingFromFiles(files: readonly FileEntry[], folders: readonly string[], ignored: ReadonlySet<string>): ListingEntry[] {
  const top = new Map<string, Building>();
  const folderAt = (segments: string[], upTo: number): Map<string, Building> => {
    let level = top;
    let path = "";
    for (let i = 0; i < upTo; i++) {
      const name = segments[i];
      path = path === "" ? name : `${path}/${name}`;
      let node = level.get(name);
      if (!node || node.type !== "folder") {
        node = { name, type: "folder", kids: new Map() };
        if (ignored.has(path)) {
          node.ignored = true;
          node.lazy = true;
        }
        level.set(name, node);
      }
      level = node.kids!;
    }
    return level;
  };
  for (const folder of [...folders, ...ignored]) {
    const segments = folder.split("/");
    folderAt(segments, segments.length);
  }
  for (const f of files) {
    const segments = f.path.split("/");
    const level = folderAt(segments, segments.length - 1);
    const name = segments[segments.length - 1];
    const node: Building = { name, type: "file", sizeBytes: f.size ?? null, modifiedMs: f.modifiedMs ?? null };
    if (f.revision !== null && f.revision !== undefined) node.revisionCount = f.revision;
    if (f.state === "ignored") node.ignored = true;
    level.set(name, node);
  }
  const finish = (level: Map<string, Building>): ListingEntry[] =>
    [...level.values()].map(({ kids, ...rest }) => (kids ? { ...rest, children: finish(kids) } : rest));
  return finish(top);
}

export const DEFAULT_SORT: SortOrder = { column: "name", direction: "asc" };

// A fresh tree for a tab that takes over the previous state's open folders, selection, sort and scroll.
export function buildBrowser(listing: readonly ListingEntry[], rootId: string, rootName: string, previous?: BrowserState | null): BrowserState {
  const tree = treeFromListing(listing, rootId, rootName);
  if (!previous) return { tree, selectedIds: new Set([rootId]), anchorId: rootId, sort: DEFAULT_SORT, scrollTop: 0 };
  return {
    tree: expandIds(tree, expandedIds(previous.tree)),
    selectedIds: previous.selectedIds,
    anchorId: previous.anchorId,
    sort: previous.sort,
    scrollTop: previous.scrollTop,
  };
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

function findEntry(files: readonly FileEntry[], path: string): FileEntry | null {
  let lo = 0;
  let hi = files.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (files[mid].path < path) lo = mid + 1;
    else hi = mid;
  }
  return lo < files.length && files[lo].path === path ? files[lo] : null;
}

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

// One level of the tree with the file at `segments` set to `entry` (or removed); null when unchanged.
function patchLevel(
  children: TreeNode[],
  parentPath: string,
  segments: string[],
  i: number,
  entry: FileEntry | null,
  rootId: string,
  keepFolder: (path: string) => boolean,
): TreeNode[] | null {
  const name = segments[i];
  const at = children.findIndex((n) => n.name === name);
  if (i === segments.length - 1) {
    if (entry) {
      const node = nodeOf(fileListing(entry, name), parentPath, rootId);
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
  if (folder && folder.type !== "folder") return null;
  if (!folder) {
    if (!entry) return null;
    folder = nodeOf({ name, type: "folder", children: [] }, parentPath, rootId);
  }
  const inner = patchLevel(folder.children ?? [], path, segments, i + 1, entry, rootId, keepFolder);
  if (!inner) return null;
  const out = children.slice();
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
  for (const path of paths) {
    const found = findEntry(files, path);
    const entry = found && include(found) ? found : null;
    children = patchLevel(children, "", path.split("/"), 0, entry, rootId, keepFolder) ?? children;
  }
  return children === root.children ? browser : { ...browser, tree: [{ ...root, children }] };
}

// The state maps with the changed paths set from the new entries.
export function patchStateMaps(
  maps: { repo: Map<string, Presentation>; workspace: Map<string, Presentation> },
  files: readonly FileEntry[],
  paths: readonly string[],
): { repo: Map<string, Presentation>; workspace: Map<string, Presentation> } {
  const repo = new Map(maps.repo);
  const workspace = new Map(maps.workspace);
  for (const path of paths) {
    repo.delete(path);
    workspace.delete(path);
    const e = findEntry(files, path);
    if (!e || STATELESS.has(e.state)) continue;
    const p = fileStateMap([{ path, status: e.state, detail: e.detail }]).get(path);
    if (!p) continue;
    workspace.set(path, p);
    if (SERVER_TAB_STATES.has(e.state)) repo.set(path, p);
  }
  return { repo, workspace };
}
