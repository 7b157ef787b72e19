// The life of one file as a tree of versions: one node per distinct content, so a content that comes back
// is the same node again and later edits start a side branch; the branch to the server's content is alive.

export interface FileHistoryEntry {
  revision: number;
  change: string;
  hash?: string | null;
  author?: string;
  date?: string;
  description?: string;
}

export interface VersionNode {
  version: number;
  key: string;
  depth: number;
  firstRevision: number;
  change: string;
  author: string;
  date: string;
  description: string;
  parent: number | null;
  children: number[];
  isCurrent: boolean;
  isLocal: boolean;
  isDead: boolean;
  x: number;
  y: number;
}

export const DELETED_KEY = " deleted";
export const CARD_WIDTH = 176;
export const CARD_HEIGHT = 118;
export const COLUMN = CARD_WIDTH + 36;
export const ROW = CARD_HEIGHT + 48;
export const MIN_ZOOM = 0.25;
export const MAX_ZOOM = 2.5;

const keyOf = (entry: FileHistoryEntry) => (entry.change === "deleted" ? DELETED_KEY : String(entry.hash ?? ""));

// Nodes in version order (node n has version n + 1), placed and marked.
export function buildRevisionGraph(
  entries: FileHistoryEntry[],
  headHash: string | null | undefined,
  syncedHash: string | null | undefined,
): VersionNode[] {
  const nodes: VersionNode[] = [];
  const byKey = new Map<string, VersionNode>();
  let previous: VersionNode | null = null;
  for (const entry of entries) {
    const key = keyOf(entry);
    let node = byKey.get(key);
    if (!node) {
      node = {
        version: nodes.length + 1,
        key,
        depth: previous ? previous.depth + 1 : 0,
        firstRevision: entry.revision,
        change: entry.change,
        author: entry.author ?? "",
        date: entry.date ?? "",
        description: entry.description ?? "",
        parent: previous ? previous.version : null,
        children: [],
        isCurrent: false,
        isLocal: false,
        isDead: true,
        x: 0,
        y: 0,
      };
      nodes.push(node);
      byKey.set(key, node);
      previous?.children.push(node.version);
    }
    previous = node;
  }
  const at = (version: number) => nodes[version - 1];
  const current = byKey.get(headHash ? headHash : DELETED_KEY);
  if (current) {
    current.isCurrent = true;
    for (let n: VersionNode | undefined = current; n; n = n.parent === null ? undefined : at(n.parent)) n.isDead = false;
  }
  if (syncedHash) {
    const local = byKey.get(syncedHash);
    if (local) local.isLocal = true;
  }
  if (nodes.length > 0) place(nodes, nodes[0], 0);
  return nodes;
}

function width(nodes: VersionNode[], node: VersionNode): number {
  if (node.children.length === 0) return 1;
  return node.children.reduce((sum, c) => sum + width(nodes, nodes[c - 1]), 0);
}

function place(nodes: VersionNode[], node: VersionNode, start: number): void {
  node.y = node.depth;
  if (node.children.length === 0) {
    node.x = start;
    return;
  }
  let cursor = start;
  for (const c of node.children) {
    const child = nodes[c - 1];
    place(nodes, child, cursor);
    cursor += width(nodes, child);
  }
  const first = nodes[node.children[0] - 1];
  const last = nodes[node.children[node.children.length - 1] - 1];
  node.x = (first.x + last.x) / 2;
}

export function canvasSize(nodes: VersionNode[]): { width: number; height: number } {
  const maxX = nodes.reduce((m, n) => Math.max(m, n.x), 0);
  const maxY = nodes.reduce((m, n) => Math.max(m, n.y), 0);
  return { width: maxX * COLUMN + CARD_WIDTH, height: maxY * ROW + CARD_HEIGHT };
}

// The edge from a parent card's bottom centre to a child card's top centre, turning at half height.
export function edgePath(parent: { x: number; y: number }, child: { x: number; y: number }): string {
  const x1 = parent.x * COLUMN + CARD_WIDTH / 2;
  const y1 = parent.y * ROW + CARD_HEIGHT;
  const x2 = child.x * COLUMN + CARD_WIDTH / 2;
  const y2 = child.y * ROW;
  if (x1 === x2) return `M ${x1} ${y1} V ${y2}`;
  const m = (y1 + y2) / 2;
  const r = Math.min(10, Math.abs(x2 - x1) / 2, (y2 - y1) / 2);
  const d = x2 > x1 ? 1 : -1;
  return `M ${x1} ${y1} V ${m - r} Q ${x1} ${m} ${x1 + d * r} ${m} H ${x2 - d * r} Q ${x2} ${m} ${x2} ${m + r} V ${y2}`;
}

// The offset that centres a node in a view of the given size at zoom 1.
export function centredOffset(node: { x: number; y: number } | undefined, view: { width: number; height: number }) {
  if (!node) return { x: 0, y: 0 };
  return { x: view.width / 2 - (node.x * COLUMN + CARD_WIDTH / 2), y: view.height / 2 - (node.y * ROW + CARD_HEIGHT / 2) };
}

// One wheel step, keeping the view's centre where it is.
export function zoomStep(
  zoom: number,
  offset: { x: number; y: number },
  centre: { x: number; y: number },
  wheelDelta: number,
): { zoom: number; offset: { x: number; y: number } } {
  const next = Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, zoom * Math.exp(-0.001 * wheelDelta)));
  const k = next / zoom;
  return { zoom: next, offset: { x: centre.x - (centre.x - offset.x) * k, y: centre.y - (centre.y - offset.y) * k } };
}

// Author names on cards: at most 12 characters.
export function cardAuthorName(name: string): string {
  const points = Array.from(name);
  return points.length > 12 ? `${points.slice(0, 12).join("").trimEnd()}…` : name;
}
