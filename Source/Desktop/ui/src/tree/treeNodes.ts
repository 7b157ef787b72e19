// The nodes of the file tree, their conversion from a folder listing, and the pure operations on them.
import { formatBytes, formatLocalTime } from "../format/format";

export interface TreeNode {
  id: string;
  name: string;
  type: "file" | "folder";
  size: string;
  modified: string;
  revisionCount?: number;
  ignored?: true;
  lazy?: true;
  isRoot?: true;
  expanded?: boolean;
  children?: TreeNode[];
}

export interface ListingEntry {
  name: string;
  type: "file" | "folder";
  sizeBytes?: number | null;
  modifiedMs?: number | null;
  revisionCount?: number | null;
  ignored?: boolean;
  lazy?: boolean;
  children?: ListingEntry[];
}

export function nodeOf(entry: ListingEntry, parentPath: string, rootId: string): TreeNode {
  const path = parentPath === "" ? entry.name : `${parentPath}/${entry.name}`;
  const node: TreeNode = {
    id: rootId + path,
    name: entry.name,
    type: entry.type,
    size: entry.type === "file" ? formatBytes(entry.sizeBytes) : "--",
    modified: formatLocalTime(entry.modifiedMs),
  };
  if (entry.revisionCount !== null && entry.revisionCount !== undefined) node.revisionCount = entry.revisionCount;
  if (entry.ignored) node.ignored = true;
  if (entry.lazy) node.lazy = true;
  if (entry.type === "folder") {
    node.expanded = false;
    node.children = (entry.children ?? []).map((c) => nodeOf(c, path, rootId));
  }
  return node;
}

export function treeFromListing(
  entries: readonly ListingEntry[],
  rootId: string,
  rootName: string,
  rootTimeMs?: number | null,
): TreeNode[] {
  return [
    {
      id: rootId,
      name: rootName,
      type: "folder",
      isRoot: true,
      expanded: true,
      size: "--",
      modified: formatLocalTime(rootTimeMs),
      children: entries.map((e) => nodeOf(e, "", rootId)),
    },
  ];
}

const folderPrefix = (id: string) => (id.endsWith("/") ? id : `${id}/`);

// Flips one folder; only the lists on the way to it are copied, everything else stays the same object.
export function toggleFolder(nodes: TreeNode[], folderId: string): TreeNode[] {
  let changed = false;
  const out = nodes.map((n) => {
    if (n.id === folderId && n.type === "folder") {
      changed = true;
      return { ...n, expanded: !n.expanded };
    }
    if (n.children && folderId.startsWith(folderPrefix(n.id))) {
      const children = toggleFolder(n.children, folderId);
      if (children !== n.children) {
        changed = true;
        return { ...n, children };
      }
    }
    return n;
  });
  return changed ? out : nodes;
}

function setAll(nodes: TreeNode[], expand: boolean): TreeNode[] {
  return nodes.map((n) => (n.type === "folder" ? { ...n, expanded: expand, children: setAll(n.children ?? [], expand) } : n));
}

export function setExpandedUnder(nodes: TreeNode[], folderId: string, expand: boolean): TreeNode[] {
  return nodes.map((n) => {
    if (n.id === folderId && n.type === "folder") {
      return { ...n, expanded: expand ? true : n.expanded, children: setAll(n.children ?? [], expand) };
    }
    if (n.children && folderId.startsWith(folderPrefix(n.id))) return { ...n, children: setExpandedUnder(n.children, folderId, expand) };
    return n;
  });
}

// Expands every folded folder that has one of the ids below it.
export function revealNodes(nodes: TreeNode[], ids: ReadonlySet<string>): TreeNode[] {
  const walk = (list: TreeNode[]): [TreeNode[], boolean] => {
    let any = false;
    let changed = false;
    const out = list.map((n) => {
      let hit = ids.has(n.id);
      if (!n.children) {
        any ||= hit;
        return n;
      }
      const [children, below] = walk(n.children);
      hit ||= below;
      any ||= hit;
      if (below && (!n.expanded || children !== n.children)) {
        changed = true;
        return { ...n, expanded: true, children };
      }
      return n;
    });
    return [changed ? out : list, any];
  };
  return walk(nodes)[0];
}

export function findNodeById(nodes: readonly TreeNode[], id: string): TreeNode | undefined {
  for (const n of nodes) {
    if (n.id === id) return n;
    if (n.children) {
      const found = findNodeById(n.children, id);
      if (found) return found;
    }
  }
  return undefined;
}

export function idsForPaths(nodes: readonly TreeNode[], rootId: string, paths: readonly string[]): string[] {
  const wanted = new Set(paths.map((p) => rootId + p));
  const found = new Set<string>();
  const walk = (list: readonly TreeNode[]) => {
    for (const n of list) {
      if (wanted.has(n.id)) found.add(n.id);
      if (n.children) walk(n.children);
    }
  };
  walk(nodes);
  return paths.map((p) => rootId + p).filter((id) => found.has(id));
}

export interface VisibleRow {
  id: string;
  node: TreeNode;
  depth: number;
}

export function visibleRows(nodes: readonly TreeNode[]): VisibleRow[] {
  const rows: VisibleRow[] = [];
  const walk = (list: readonly TreeNode[], depth: number) => {
    for (const node of list) {
      rows.push({ id: node.id, node, depth });
      if (node.expanded && node.children) walk(node.children, depth + 1);
    }
  };
  walk(nodes, 0);
  return rows;
}

// The ids of every expanded folder.
export function expandedIds(nodes: readonly TreeNode[], into = new Set<string>()): Set<string> {
  for (const n of nodes) {
    if (n.expanded) into.add(n.id);
    if (n.children) expandedIds(n.children, into);
  }
  return into;
}

// The same nodes with exactly the given folders expanded (the others as they are).
export function expandIds(nodes: TreeNode[], ids: ReadonlySet<string>): TreeNode[] {
  return nodes.map((n) => {
    if (n.type !== "folder") return n;
    return { ...n, expanded: n.expanded || ids.has(n.id), children: expandIds(n.children ?? [], ids) };
  });
}

// The ids of `ids` that name a node of the tree, in the set's order. A few are looked up along their
// paths; many (a select-all) by one walk of the tree.
export function presentIds(nodes: readonly TreeNode[], ids: ReadonlySet<string>): string[] {
  if (ids.size > 32) {
    const found = new Set<string>();
    const walk = (list: readonly TreeNode[]) => {
      for (const n of list) {
        if (ids.has(n.id)) found.add(n.id);
        if (n.children) walk(n.children);
      }
    };
    walk(nodes);
    return [...ids].filter((id) => found.has(id));
  }
  const has = (list: readonly TreeNode[] | undefined, id: string): boolean => {
    for (const n of list ?? []) {
      if (n.id === id) return true;
      if (n.children && id.startsWith(folderPrefix(n.id))) return has(n.children, id);
    }
    return false;
  };
  return [...ids].filter((id) => has(nodes, id));
}
