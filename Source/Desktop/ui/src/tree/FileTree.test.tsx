import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { Presentation } from "../files/fileStates";
import { DEFAULT_SORT } from "../repository/treeBuild";
import { FileTree } from "./FileTree";
import { treeFromListing, type ListingEntry, type TreeNode } from "./treeNodes";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

class NoResize {
  observe() {}
  disconnect() {}
}

const ROOT = "/work/game/";
const file = (name: string): ListingEntry => ({ name, type: "file", sizeBytes: 1 });
const tree = (...names: string[]) => treeFromListing(names.map(file), ROOT, "game");

let host: HTMLDivElement;
let root: Root;
let selection: { ids: Set<string>; anchor: string | null };
let emptyMenu: (() => void) | null;

let drawnNodes: TreeNode[] | null;
function draw(nodes: TreeNode[]) {
  act(() =>
    root.render(
      <FileTree
        nodes={nodes}
        setNodes={(next) => (drawnNodes = next)}
        mode="workspace"
        selectedIds={selection.ids}
        anchorId={selection.anchor}
        onSelect={(ids, anchor) => (selection = { ids, anchor })}
        sort={DEFAULT_SORT}
        setSort={() => {}}
        scrollTop={0}
        setScrollTop={() => {}}
        visible
        rootId={ROOT}
        states={new Map<string, Presentation>()}
        onStateChip={() => {}}
        onTallyChip={() => {}}
        pulsing={new Set()}
        dropTargetId={null}
        onLazyFolder={() => {}}
        onRowMenu={() => {}}
        onEmptyMenu={(_x, _y, selectAll) => (emptyMenu = selectAll)}
      />,
    ),
  );
}

beforeEach(() => {
  (globalThis as { ResizeObserver?: unknown }).ResizeObserver ??= NoResize;
  selection = { ids: new Set(), anchor: null };
  emptyMenu = null;
  drawnNodes = null;
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

describe("the empty-space menu's Select All", () => {
  it("selects the rows shown when it is chosen, not those shown when the menu opened", () => {
    draw(tree("a.png", "b.png"));
    const container = host.querySelector(".file-tree-container")!;
    act(() => void container.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true })));
    expect(selection).toEqual({ ids: new Set(), anchor: null });
    // While the menu is open a file goes and another comes.
    draw(tree("b.png", "c.png"));
    act(() => emptyMenu!());
    expect(selection).toEqual({ ids: new Set([ROOT, `${ROOT}b.png`, `${ROOT}c.png`]), anchor: ROOT });
  });
});

describe("selecting by dragging", () => {
  const rowOf = (name: string) =>
    [...host.querySelectorAll<HTMLElement>(".tree-node")].find((el) => el.querySelector(".tree-label")?.textContent === name)!;
  const press = (name: string) => act(() => void rowOf(name).dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0 })));
  // The pointer moves from one row onto another, the left button held unless told otherwise.
  const enter = (from: string, to: string, buttons = 1) =>
    act(() => void rowOf(from).dispatchEvent(new MouseEvent("mouseout", { bubbles: true, relatedTarget: rowOf(to), buttons })));
  const release = (name: string) =>
    act(() => {
      window.dispatchEvent(new MouseEvent("mouseup", { bubbles: true }));
      rowOf(name).click();
    });

  it.each([
    { name: "down to d", path: ["c", "d"], expected: ["b.png", "c.png", "d.png"] },
    { name: "down to d and back to the start row", path: ["c", "d", "c", "b"], expected: ["b.png"] },
    { name: "up past the start row", path: ["c", "b", "a"], expected: ["a.png", "b.png"] },
  ])("from b, $name", ({ path, expected }) => {
    const nodes = tree("a.png", "b.png", "c.png", "d.png");
    const redraw = () => draw(nodes);
    draw(nodes);
    press("b.png");
    redraw();
    let at = "b.png";
    for (const step of path) {
      enter(at, `${step}.png`);
      at = `${step}.png`;
      redraw();
    }
    release(at);
    expect(selection).toEqual({ ids: new Set(expected.map((n) => ROOT + n)), anchor: `${ROOT}b.png` });
  });

  it("ends when the button was let go where the tree heard no release: rows the pointer then passes are not selected", () => {
    const nodes = tree("a.png", "b.png", "c.png", "d.png");
    draw(nodes);
    press("b.png");
    draw(nodes);
    // The release went elsewhere (outside the window, or ending a drag of the row's icon).
    enter("b.png", "c.png", 0);
    draw(nodes);
    enter("c.png", "d.png", 1);
    expect(selection).toEqual({ ids: new Set([`${ROOT}b.png`]), anchor: `${ROOT}b.png` });
  });
});

describe("keys on a button inside the tree", () => {
  const folder: ListingEntry = { name: "Art", type: "folder", children: [file("hero.png")] };
  it.each([
    { key: "Enter", code: "Enter", on: ".file-tree-header-col.col-size" },
    { key: " ", code: "Space", on: ".file-tree-header-col.col-name" },
    { key: "Enter", code: "Enter", on: ".tree-toggle" },
  ])("$code on $on is left to the button: the focused row is not folded nor selected", ({ key, code, on }) => {
    draw(treeFromListing([folder, file("b.png")], ROOT, "game"));
    // The keyboard focus is on the top row.
    const container = host.querySelector(".file-tree-container")!;
    act(() => void container.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowDown", bubbles: true })));
    act(() => void container.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowUp", bubbles: true })));
    const target = host.querySelector<HTMLElement>(on)!;
    const event = new KeyboardEvent("keydown", { key, code, bubbles: true, cancelable: true });
    act(() => void target.dispatchEvent(event));
    expect(event.defaultPrevented).toBe(false);
    expect(drawnNodes).toBeNull();
    expect(selection).toEqual({ ids: new Set(), anchor: null });
  });
});
