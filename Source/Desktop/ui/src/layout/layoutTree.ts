// The layout tree of one page's panels and the operations on it. Every operation cleans its result.
import type { PanelId } from "../ui/panels";

export type PageId = "revision" | "organization" | "administration";
export type Direction = "horizontal" | "vertical";
export type Edge = "top" | "right" | "bottom" | "left";
export type ChildKey = "first" | "second";

export interface Leaf {
  type: "leaf";
  panelId: PanelId;
}

export interface Split {
  type: "split";
  direction: Direction;
  ratio: number;
  first: LayoutNode;
  second: LayoutNode;
}

export type LayoutNode = Leaf | Split;

export const PAGE_IDS: readonly PageId[] = ["revision", "organization", "administration"];

export const PAGE_PANELS: Record<PageId, readonly PanelId[]> = {
  revision: ["repo", "history", "devices", "console"],
  organization: ["availability", "builds", "members", "devices", "history", "console"],
  administration: ["admin", "console"],
};

export const LAYOUT_VERSIONS: Record<PageId, number> = { revision: 1, organization: 3, administration: 2 };

const leaf = (panelId: PanelId): Leaf => ({ type: "leaf", panelId });
const split = (direction: Direction, ratio: number, first: LayoutNode, second: LayoutNode): Split => ({
  type: "split",
  direction,
  ratio,
  first,
  second,
});

export function isPageId(value: unknown): value is PageId {
  return typeof value === "string" && (PAGE_IDS as readonly string[]).includes(value);
}

export function panelsOf(page: string): readonly PanelId[] {
  return isPageId(page) ? PAGE_PANELS[page] : PAGE_PANELS.revision;
}

export function defaultLayout(page: string): LayoutNode {
  if (page === "organization") {
    return split("horizontal", 0.8, split("vertical", 0.62, leaf("availability"), leaf("builds")), leaf("members"));
  }
  if (page === "administration") return leaf("admin");
  return split("horizontal", 0.75, leaf("repo"), leaf("history"));
}

// Keeps each of the page's panels once (the first met, depth first), and collapses splits that lost a child.
function prune(node: unknown, allowed: readonly PanelId[], seen: Set<string>, drop?: PanelId): LayoutNode | null {
  if (typeof node !== "object" || node === null) return null;
  const n = node as Record<string, unknown>;
  if (n.type === "leaf") {
    const id = n.panelId as PanelId;
    if (typeof id !== "string" || !allowed.includes(id) || seen.has(id) || id === drop) return null;
    seen.add(id);
    return leaf(id);
  }
  if (n.type === "split") {
    const first = prune(n.first, allowed, seen, drop);
    const second = prune(n.second, allowed, seen, drop);
    if (!first) return second;
    if (!second) return first;
    const direction: Direction = n.direction === "vertical" ? "vertical" : "horizontal";
    const ratio = typeof n.ratio === "number" && Number.isFinite(n.ratio) ? Math.min(1, Math.max(0, n.ratio)) : 0.5;
    return split(direction, ratio, first, second);
  }
  return null;
}

// Cleans a (possibly stored, possibly invalid) tree for its page; an empty result is the page's default.
export function cleanLayout(tree: unknown, page: string): LayoutNode {
  return prune(tree, panelsOf(page), new Set()) ?? defaultLayout(page);
}

function removeRaw(tree: LayoutNode | null, panel: PanelId, page: string): LayoutNode | null {
  return tree ? prune(tree, panelsOf(page), new Set(), panel) : null;
}

export function removePanel(tree: LayoutNode, panel: PanelId, page: string): LayoutNode {
  return removeRaw(tree, panel, page) ?? defaultLayout(page);
}

export function panelIdsIn(tree: LayoutNode | null): PanelId[] {
  if (!tree) return [];
  return tree.type === "leaf" ? [tree.panelId] : [...panelIdsIn(tree.first), ...panelIdsIn(tree.second)];
}

function replaceLeaf(tree: LayoutNode, target: PanelId, by: LayoutNode): LayoutNode | null {
  if (tree.type === "leaf") return tree.panelId === target ? by : null;
  const first = replaceLeaf(tree.first, target, by);
  if (first) return { ...tree, first };
  const second = replaceLeaf(tree.second, target, by);
  return second ? { ...tree, second } : null;
}

function dockRaw(tree: LayoutNode | null, panel: PanelId, edge: Edge, target: PanelId, page: string): LayoutNode | null {
  if (panel === target || !tree) return null;
  const rest = removeRaw(tree, panel, page);
  if (!rest || !panelIdsIn(rest).includes(target)) return null;
  const direction: Direction = edge === "left" || edge === "right" ? "horizontal" : "vertical";
  const before = edge === "left" || edge === "top";
  const added = leaf(panel);
  const docked = split(direction, 0.5, before ? added : leaf(target), before ? leaf(target) : added);
  return replaceLeaf(rest, target, docked);
}

// Docks `panel` onto an edge of `target`; nothing changes when that isn't possible.
export function dockPanel(tree: LayoutNode, panel: PanelId, edge: Edge, target: PanelId, page: string): LayoutNode {
  const docked = dockRaw(tree, panel, edge, target, page);
  return docked ? cleanLayout(docked, page) : tree;
}

// The leaf with the largest share of the area; ties go to more second children, then to the deeper leaf.
export function biggestPanel(tree: LayoutNode | null): PanelId | null {
  let best: { id: PanelId; share: number; seconds: number; depth: number } | null = null;
  const walk = (node: LayoutNode, share: number, seconds: number, depth: number) => {
    if (node.type === "leaf") {
      const better =
        !best ||
        share > best.share ||
        (share === best.share && (seconds > best.seconds || (seconds === best.seconds && depth > best.depth)));
      if (better) best = { id: node.panelId, share, seconds, depth };
      return;
    }
    walk(node.first, share * node.ratio, seconds, depth + 1);
    walk(node.second, share * (1 - node.ratio), seconds + 1, depth + 1);
  };
  if (tree) walk(tree, 1, 0, 0);
  return (best as { id: PanelId } | null)?.id ?? null;
}

// Shows a hidden panel docked under the biggest panel.
export function showPanel(tree: LayoutNode | null, panel: PanelId, page: string): LayoutNode {
  const rest = removeRaw(tree, panel, page) ?? leaf("repo");
  const target = biggestPanel(rest);
  if (!target) return cleanLayout(leaf(panel), page);
  return cleanLayout(dockRaw(rest, panel, "bottom", target, page) ?? rest, page);
}

export function toggleVisible(tree: LayoutNode | null, panel: PanelId, show: boolean, page: string): LayoutNode {
  const current = tree ?? defaultLayout(page);
  const present = panelIdsIn(current).includes(panel);
  if (show === present) return current;
  if (show) return showPanel(current, panel, page);
  if (panelIdsIn(current).length <= 1) return current;
  return removePanel(current, panel, page);
}

export const clampRatio = (ratio: number) => Math.min(0.85, Math.max(0.15, ratio));

export function resizeSplit(tree: LayoutNode, path: ChildKey[], ratio: number): LayoutNode {
  const at = (node: LayoutNode, i: number): LayoutNode | null => {
    if (node.type !== "split") return null;
    if (i === path.length) return { ...node, ratio: clampRatio(ratio) };
    const child = at(node[path[i]], i + 1);
    return child ? { ...node, [path[i]]: child } : null;
  };
  return at(tree, 0) ?? tree;
}
