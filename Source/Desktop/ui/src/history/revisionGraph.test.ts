// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  buildRevisionGraph,
  canvasSize,
  cardAuthorName,
  centredOffset,
  DELETED_KEY,
  edgePath,
  zoomStep,
  type FileHistoryEntry,
} from "./revisionGraph";

const e = (revision: number, change: string, hash: string | null = null): FileHistoryEntry => ({
  revision,
  change,
  hash,
  author: "ada",
  description: `r${revision}`,
});

// Per node: version, parent, depth, x, y, state ("current", "alive", "dead"), local flag.
const shape = (nodes: ReturnType<typeof buildRevisionGraph>) =>
  nodes.map((n) => [n.version, n.parent, n.depth, n.x, n.y, n.isCurrent ? "current" : n.isDead ? "dead" : "alive", n.isLocal]);

describe("buildRevisionGraph", () => {
  it.each([
    {
      name: "a straight line, the server at the last content",
      entries: [e(1, "added", "a"), e(2, "edited", "b"), e(3, "edited", "c")],
      head: "c",
      synced: null,
      nodes: [
        [1, null, 0, 0, 0, "alive", false],
        [2, 1, 1, 0, 1, "alive", false],
        [3, 2, 2, 0, 2, "current", false],
      ],
    },
    {
      name: "edited, rolled back to the first content, edited again: a second branch under card 1",
      entries: [e(1, "added", "a"), e(2, "edited", "b"), e(3, "edited", "a"), e(4, "edited", "c")],
      head: "c",
      synced: "b",
      nodes: [
        [1, null, 0, 0.5, 0, "alive", false],
        [2, 1, 1, 0, 1, "dead", true],
        [3, 1, 1, 1, 1, "current", false],
      ],
    },
    {
      name: "deleted with no head: the deletion card is current",
      entries: [e(1, "added", "a"), e(2, "deleted")],
      head: null,
      synced: null,
      nodes: [
        [1, null, 0, 0, 0, "alive", false],
        [2, 1, 1, 0, 1, "current", false],
      ],
    },
    {
      name: "deleted and re-added twice: one deletion card",
      entries: [e(1, "added", "a"), e(2, "deleted"), e(3, "added", "b"), e(4, "deleted"), e(5, "added", "c")],
      head: "c",
      synced: "c",
      nodes: [
        [1, null, 0, 0.5, 0, "alive", false],
        [2, 1, 1, 0.5, 1, "alive", false],
        [3, 2, 2, 0, 2, "dead", false],
        [4, 2, 2, 1, 2, "current", true],
      ],
    },
    {
      name: "a head the history does not know: everything dead",
      entries: [e(1, "added", "a"), e(2, "edited", "b")],
      head: "zzz",
      synced: null,
      nodes: [
        [1, null, 0, 0, 0, "dead", false],
        [2, 1, 1, 0, 1, "dead", false],
      ],
    },
    {
      name: "widths: a node over a leaf and a two-leaf subtree sits between its children",
      // 1 → 2 → 3; back to 1 → 4; back to 4 → 5; back to 4 → 6
      entries: [e(1, "added", "a"), e(2, "edited", "b"), e(3, "edited", "c"), e(4, "edited", "a"), e(5, "edited", "d"), e(6, "edited", "e"), e(7, "edited", "d"), e(8, "edited", "f")],
      head: "f",
      synced: null,
      nodes: [
        [1, null, 0, 0.75, 0, "alive", false],
        [2, 1, 1, 0, 1, "dead", false],
        [3, 2, 2, 0, 2, "dead", false],
        [4, 1, 1, 1.5, 1, "alive", false],
        [5, 4, 2, 1, 2, "dead", false],
        [6, 4, 2, 2, 2, "current", false],
      ],
    },
  ])("$name", ({ entries, head, synced, nodes }) => {
    expect(shape(buildRevisionGraph(entries, head, synced))).toEqual(nodes);
  });

  it("the two children of card 1 both show 2; the deletion key is a blank and a word", () => {
    const nodes = buildRevisionGraph([e(1, "added", "a"), e(2, "edited", "b"), e(3, "edited", "a"), e(4, "deleted")], null, null);
    expect(nodes.filter((n) => n.parent === 1).map((n) => n.depth + 1)).toEqual([2, 2]);
    expect(nodes[2].key).toBe(DELETED_KEY);
    expect(nodes[2].firstRevision).toBe(4);
    expect(buildRevisionGraph([], "a", null)).toEqual([]);
  });
});

describe("drawing", () => {
  it.each([
    { name: "straight down", parent: { x: 0, y: 0 }, child: { x: 0, y: 1 }, d: "M 88 118 V 166" },
    {
      name: "to the right",
      parent: { x: 0.5, y: 0 },
      child: { x: 1, y: 1 },
      d: "M 194 118 V 132 Q 194 142 204 142 H 290 Q 300 142 300 152 V 166",
    },
    {
      name: "to the left",
      parent: { x: 0.5, y: 0 },
      child: { x: 0, y: 1 },
      d: "M 194 118 V 132 Q 194 142 184 142 H 98 Q 88 142 88 152 V 166",
    },
    // Less than 20 px across: the radius is half the distance.
    { name: "a small step", parent: { x: 0, y: 0 }, child: { x: 0.05, y: 1 }, d: "M 88 118 V 136.7 Q 88 142 93.3 142 H 93.3 Q 98.6 142 98.6 147.3 V 166" },
  ])("edge $name", ({ parent, child, d }) => {
    const round = (s: string) => s.replace(/\d+\.\d+/g, (n) => String(Math.round(Number(n) * 10) / 10));
    expect(round(edgePath(parent, child))).toBe(d);
  });

  it("canvas, centring and zoom limits", () => {
    expect(canvasSize(buildRevisionGraph([e(1, "added", "a"), e(2, "edited", "b"), e(3, "edited", "a"), e(4, "edited", "c")], "c", null))).toEqual({
      width: 212 + 176,
      height: 166 + 118,
    });
    expect(centredOffset({ x: 1, y: 1 }, { width: 800, height: 600 })).toEqual({ x: 400 - 300, y: 300 - 225 });
    const centre = { x: 400, y: 300 };
    expect(zoomStep(2.5, { x: 0, y: 0 }, centre, -1000).zoom).toBe(2.5);
    expect(zoomStep(0.25, { x: 0, y: 0 }, centre, 5000).zoom).toBe(0.25);
    const step = zoomStep(1, { x: 100, y: 50 }, centre, -Math.log(2) * 1000);
    expect(step.zoom).toBeCloseTo(2);
    expect(step.offset.x).toBeCloseTo(400 - 300 * 2);
    expect(step.offset.y).toBeCloseTo(300 - 250 * 2);
  });

  it.each([
    ["Ada", "Ada"],
    ["Ada Lovelace", "Ada Lovelace"],
    ["Ada Lovelace K", "Ada Lovelace…"],
    ["Ada Lovelac  x", "Ada Lovelac…"],
  ])("author %j → %j", (name, cut) => expect(cardAuthorName(name)).toBe(cut));
});
