// The sort keys of the file table's columns and the sort applied to every level of the tree.
import { folderTallies, TALLY_ORDER, type Presentation } from "../files/fileStates";
import type { SortOrder } from "../repository/treeBuild";
import type { TreeNode } from "./treeNodes";

const UNIT_POWER: Record<string, number> = { b: 0, kb: 1, mb: 2, gb: 3, tb: 4 };

export function sizeFromText(text: string): number {
  const m = /^\s*(\d+(?:\.\d+)?)\s*(b|kb|mb|gb|tb)?\s*$/i.exec(text);
  if (!m) return 0;
  return Number(m[1]) * 1024 ** UNIT_POWER[(m[2] ?? "b").toLowerCase()];
}

export interface StatusContext {
  states: ReadonlyMap<string, Presentation>;
  rootId: string;
}

export function statusSortKey(node: TreeNode, ctx: StatusContext): string {
  const rel = node.id.startsWith(ctx.rootId) ? node.id.slice(ctx.rootId.length) : null;
  if (node.type === "file") return (rel !== null && ctx.states.get(rel)?.label) || "";
  if (node.isRoot || node.expanded) return "";
  const first = folderTallies(node, ctx.states, ctx.rootId)[0];
  if (!first) return "";
  const group = String(TALLY_ORDER.get(first.key) ?? 99).padStart(2, "0");
  const count = String(Math.max(0, 999 - first.count)).padStart(3, "0");
  return `${group}-${count}`;
}

function keyOf(node: TreeNode, column: SortOrder["column"], ctx: StatusContext): string | number {
  switch (column) {
    case "name":
      return node.name.toLowerCase();
    case "modified":
      return node.modified.toLowerCase();
    case "size":
      return node.type === "folder" ? -1 : sizeFromText(node.size);
    case "status":
      return statusSortKey(node, ctx);
  }
}

// Sorted lists by the list they were sorted from, for one sort order (and, sorting by status, one state
// map): a changed tree shares every untouched list with the tree before it, and those are not sorted again.
export type SortCache = WeakMap<readonly TreeNode[], TreeNode[]>;

// Every level sorted; ties keep their order. Lists that are already in order stay the same objects.
export function sortTree(nodes: TreeNode[], sort: SortOrder, ctx: StatusContext, cache?: SortCache): TreeNode[] {
  const sign = sort.direction === "asc" ? 1 : -1;
  const keys = new Map<TreeNode, string | number>();
  const key = (n: TreeNode) => {
    let k = keys.get(n);
    if (k === undefined) {
      k = keyOf(n, sort.column, ctx);
      keys.set(n, k);
    }
    return k;
  };
  const level = (list: TreeNode[]): TreeNode[] => {
    const known = cache?.get(list);
    if (known) return known;
    const withKids = list.map((n) => {
      if (!n.children || !n.expanded) return n;
      const children = level(n.children);
      return children === n.children ? n : { ...n, children };
    });
    const sorted = withKids
      .map((n, i) => ({ n, i }))
      .sort((a, b) => {
        const ka = key(a.n);
        const kb = key(b.n);
        return (ka < kb ? -sign : ka > kb ? sign : 0) || a.i - b.i;
      })
      .map((x) => x.n);
    const out = sorted.every((n, i) => n === list[i]) ? list : sorted;
    cache?.set(list, out);
    return out;
  };
  return level(nodes);
}
