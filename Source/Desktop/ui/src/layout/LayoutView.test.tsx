import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { LayoutNode } from "./layoutTree";
import { LayoutView, type LayoutOps } from "./LayoutView";
import { registerPanel } from "./panelRegistry";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// The history view fails; the repository view works.
registerPanel("history", {
  view: () => {
    throw new Error("history broke");
  },
});
registerPanel("repo", { view: () => <p className="repo-view">files</p> });

const ops: LayoutOps = { dragState: null, resizeSplit: () => {}, startDrag: () => {}, updateDragZone: () => {} };
const H = (first: LayoutNode, second: LayoutNode): LayoutNode => ({ type: "split", direction: "horizontal", ratio: 0.5, first, second });
const L = (panelId: "repo" | "history"): LayoutNode => ({ type: "leaf", panelId });

let host: HTMLDivElement;
let root: Root;
const frame = (panel: string) => host.querySelector(`[data-panel=${panel}]`)!;

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.restoreAllMocks();
});

describe("panel frames", () => {
  it("a failed panel's error stays with that panel when the panels swap places", () => {
    act(() => root.render(<LayoutView node={H(L("repo"), L("history"))} ops={ops} />));
    expect(frame("history").textContent).toContain("History stopped working: history broke");
    expect(frame("repo").querySelector(".repo-view")).not.toBeNull();

    // History docked onto the left of the repository panel: the two frames trade places in the tree.
    act(() => root.render(<LayoutView node={H(L("history"), L("repo"))} ops={ops} />));
    expect(frame("repo").querySelector(".repo-view")).not.toBeNull();
    expect(frame("repo").textContent).not.toContain("stopped working");
    expect(frame("history").textContent).toContain("History stopped working");
  });
});
