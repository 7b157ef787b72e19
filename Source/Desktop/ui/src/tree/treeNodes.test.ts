// @vitest-environment node
import { describe, expect, it } from "vitest";
import { sortTree, sizeFromText } from "./treeSort";
import { fileStateMap } from "../files/fileStates";
import { findNodeById, idsForPaths, presentIds, revealNodes, setExpandedUnder, toggleFolder, treeFromListing, visibleRows, type ListingEntry, type TreeNode } from "./treeNodes";

const R = "/ws/";
const listing: ListingEntry[] = [
  { name: "Art", type: "folder", children: [{ name: "Sub", type: "folder", children: [{ name: "x.png", type: "file", sizeBytes: 10 }] }] },
  { name: "Empty", type: "folder" },
  { name: "big.bin", type: "file", sizeBytes: 2048, modifiedMs: null, revisionCount: 3 },
];
const tree = () => treeFromListing(listing, R, "/ws", null);
const expandedOf = (nodes: TreeNode[]) => visibleRows(nodes).filter((r) => r.node.type === "folder" && r.node.expanded).map((r) => r.id);

describe("treeFromListing", () => {
  it("makes the root and converts sizes, times and folders", () => {
    const [root] = tree();
    expect(root).toMatchObject({ id: R, name: "/ws", type: "folder", isRoot: true, expanded: true, size: "--", modified: "--" });
    const [art, empty, big] = root.children!;
    expect(art).toMatchObject({ id: "/ws/Art", expanded: false, size: "--" });
    expect(art.children![0].children![0]).toMatchObject({ id: "/ws/Art/Sub/x.png", size: "10 B" });
    expect(empty).toEqual({ id: "/ws/Empty", name: "Empty", type: "folder", size: "--", modified: "--", expanded: false, children: [] });
    expect(big).toMatchObject({ size: "2 KB", modified: "--", revisionCount: 3 });
    expect(big.children).toBeUndefined();
  });
});

describe("folding", () => {
  it("toggleFolder flips one folder and keeps unrelated lists", () => {
    const nodes = tree();
    const once = toggleFolder(nodes, "/ws/Art/Sub");
    expect(findNodeById(once, "/ws/Art/Sub")!.expanded).toBe(true);
    expect(once[0].children![1]).toBe(nodes[0].children![1]);
    expect(toggleFolder(nodes, "/ws/Nope")).toBe(nodes);
  });

  it.each([
    { target: R, expand: false, expected: [R] },
    { target: R, expand: true, expected: [R, "/ws/Art", "/ws/Art/Sub", "/ws/Empty"] },
    { target: "/ws/Art", expand: true, expected: [R, "/ws/Art", "/ws/Art/Sub"] },
  ])("setExpandedUnder $target $expand", ({ target, expand, expected }) => {
    const all = setExpandedUnder(tree(), R, true);
    expect(expandedOf(setExpandedUnder(expand ? tree() : all, target, expand))).toEqual(expected);
  });

  it("setExpandedUnder on collapse keeps the target's own state", () => {
    const all = setExpandedUnder(tree(), R, true);
    const r = setExpandedUnder(all, "/ws/Art", false);
    expect(findNodeById(r, "/ws/Art")!.expanded).toBe(true);
    expect(findNodeById(r, "/ws/Art/Sub")!.expanded).toBe(false);
  });

  it("revealNodes opens the folders above the targets only", () => {
    const r = revealNodes(tree(), new Set(["/ws/Art/Sub/x.png", "/ws/Empty"]));
    expect(expandedOf(r)).toEqual([R, "/ws/Art", "/ws/Art/Sub"]);
  });

  it("idsForPaths skips paths without a node", () => {
    expect(idsForPaths(tree(), R, ["big.bin", "nope", "Art/Sub/x.png"])).toEqual(["/ws/big.bin", "/ws/Art/Sub/x.png"]);
  });
});

describe("sorting", () => {
  it.each([
    ["--", 0],
    ["", 0],
    ["12", 12],
    ["3 b", 3],
    ["2 KB", 2048],
    ["1.5mb", 1.5 * 1024 * 1024],
    ["1 TB", 1024 ** 4],
    ["x KB", 0],
  ])("size text %j reads as %d", (text, bytes) => {
    expect(sizeFromText(text as string)).toBe(bytes);
  });

  const flat = (names: [string, "file" | "folder", number?][]): TreeNode[] =>
    treeFromListing(
      names.map(([name, type, size]) => ({ name, type, sizeBytes: size, children: type === "folder" ? [{ name: `${name}-f`, type: "file" }] : undefined })),
      R,
      "/ws",
    );
  const names = (nodes: TreeNode[]) => nodes[0].children!.map((n) => n.name);
  const ctx = { states: new Map(), rootId: R };

  it("by size puts folders first ascending and last descending, ties keep their order", () => {
    const nodes = flat([["b", "file", 5], ["F1", "folder"], ["a", "file", 5], ["c", "file", 1], ["F2", "folder"]]);
    expect(names(sortTree(nodes, { column: "size", direction: "asc" }, ctx))).toEqual(["F1", "F2", "c", "b", "a"]);
    expect(names(sortTree(nodes, { column: "size", direction: "desc" }, ctx))).toEqual(["b", "a", "c", "F1", "F2"]);
  });

  it("by name ignores case", () => {
    expect(names(sortTree(flat([["b", "file"], ["A", "file"], ["c", "file"]]), { column: "name", direction: "asc" }, ctx))).toEqual(["A", "b", "c"]);
  });

  it("by status: no state first, then folders by tally group and falling count, then files by label", () => {
    const nodes = flat([["plain", "file"], ["M2", "folder"], ["file-mod", "file"], ["Mine", "folder"], ["M5", "folder"]]);
    const states = new Map(fileStateMap([
      { path: "file-mod", status: "modified" },
      { path: "Mine/Mine-f", status: "checkedOutByMe" },
      { path: "M2/M2-f", status: "modified" },
      { path: "M5/M5-f", status: "modified" },
    ]));
    // Five modified files under M5 against one under M2.
    const m5 = nodes[0].children![4];
    m5.children = [1, 2, 3, 4, 5].map((i) => ({ id: `${R}M5/f${i}`, name: `f${i}`, type: "file", size: "--", modified: "--" }));
    for (let i = 1; i <= 5; i++) states.set(`M5/f${i}`, states.get("M5/M5-f")!);
    const sorted = sortTree(nodes, { column: "status", direction: "asc" }, { states, rootId: R });
    expect(names(sorted)).toEqual(["plain", "Mine", "M5", "M2", "file-mod"]);
  });
});

describe("presentIds", () => {
  // Ids of rows that have gone (and a prefix that is only part of a name) are left out, whether looked up
  // one by one or, for a large selection, by one walk.
  const gone = ["/ws/Art/Sub/y.png", "/ws/Ar", "/ws/Art/Sub/x.png/z", "/other/big.bin"];
  const many = Array.from({ length: 40 }, (_, i) => `/ws/Art/missing-${i}.png`);
  it.each([
    { name: "a few ids", extra: [] as string[] },
    { name: "a select-all's many ids", extra: many },
  ])("$name", ({ extra }) => {
    const ids = new Set(["/ws/big.bin", ...gone, ...extra, R, "/ws/Art/Sub/x.png", "/ws/Empty"]);
    expect(presentIds(tree(), ids)).toEqual(["/ws/big.bin", R, "/ws/Art/Sub/x.png", "/ws/Empty"]);
  });
});
