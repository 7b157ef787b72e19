// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { PanelId } from "../ui/panels";
import { biggestPanel, cleanLayout, defaultLayout, dockPanel, panelIdsIn, resizeSplit, toggleVisible, type LayoutNode } from "./layoutTree";

const L = (panelId: PanelId): LayoutNode => ({ type: "leaf", panelId });
const H = (ratio: number, first: LayoutNode, second: LayoutNode): LayoutNode => ({ type: "split", direction: "horizontal", ratio, first, second });
const V = (ratio: number, first: LayoutNode, second: LayoutNode): LayoutNode => ({ type: "split", direction: "vertical", ratio, first, second });

describe("cleanLayout", () => {
  it.each<[string, unknown, string, LayoutNode]>([
    ["repo twice and admin on the revision page", H(0.5, L("repo"), V(0.5, L("admin"), L("repo"))), "revision", L("repo")],
    ["a split that lost one child", H(0.3, L("console"), L("members")), "revision", L("console")],
    ["nothing left", L("admin"), "revision", defaultLayout("revision")],
    ["not a tree", "garbage", "organization", defaultLayout("organization")],
    ["a valid tree", H(0.4, L("repo"), L("history")), "revision", H(0.4, L("repo"), L("history"))],
  ])("%s", (_n, tree, page, want) => expect(cleanLayout(tree, page)).toEqual(want));
});

describe("dockPanel", () => {
  const base = H(0.75, L("repo"), L("history"));
  it.each<[string, PanelId, "top" | "right" | "bottom" | "left", PanelId, LayoutNode]>([
    ["history onto the top of repo", "history", "top", "repo", V(0.5, L("history"), L("repo"))],
    ["history onto the left of repo", "history", "left", "repo", H(0.5, L("history"), L("repo"))],
    ["console onto the bottom of history", "console", "bottom", "history", H(0.75, L("repo"), V(0.5, L("history"), L("console")))],
    ["onto its own frame", "repo", "top", "repo", base],
    ["onto a panel not in the tree", "history", "right", "devices", base],
  ])("%s", (_n, panel, edge, target, want) => expect(dockPanel(base, panel, edge, target, "revision")).toEqual(want));
});

describe("biggestPanel", () => {
  it.each<[string, LayoutNode, PanelId]>([
    ["the larger share", H(0.75, L("repo"), L("history")), "repo"],
    ["equal shares: more second children win", H(0.5, L("repo"), L("history")), "history"],
    ["equal shares and seconds: the deeper wins", H(0.5, H(0, L("repo"), L("console")), L("history")), "console"],
  ])("%s", (_n, tree, want) => expect(biggestPanel(tree)).toBe(want));
});

describe("toggleVisible", () => {
  const base = defaultLayout("revision");
  it("showing console docks it under repo, the biggest panel", () => {
    expect(toggleVisible(base, "console", true, "revision")).toEqual(H(0.75, V(0.5, L("repo"), L("console")), L("history")));
  });
  it.each<[string, LayoutNode, PanelId, boolean, LayoutNode]>([
    ["hiding the last panel does nothing", L("repo"), "repo", false, L("repo")],
    ["hiding one of two", base, "history", false, L("repo")],
    ["showing one that is shown", base, "repo", true, base],
    ["hiding one that is hidden", base, "console", false, base],
  ])("%s", (_n, tree, panel, show, want) => expect(toggleVisible(tree, panel, show, "revision")).toEqual(want));
  it("with no layout starts from the default", () => {
    expect(panelIdsIn(toggleVisible(null, "devices", true, "revision"))).toEqual(["repo", "devices", "history"]);
  });
});

describe("resizeSplit", () => {
  const tree = H(0.75, V(0.5, L("repo"), L("console")), L("history"));
  it.each<[string, ("first" | "second")[], number, LayoutNode]>([
    ["the root, clamped to 0.85", [], 0.95, H(0.85, V(0.5, L("repo"), L("console")), L("history"))],
    ["a nested split, clamped to 0.15", ["first"], 0.01, H(0.75, V(0.15, L("repo"), L("console")), L("history"))],
    ["a path ending at a leaf", ["second"], 0.3, tree],
    ["a path through a leaf", ["second", "first"], 0.3, tree],
  ])("%s", (_n, path, ratio, want) => expect(resizeSplit(tree, path, ratio)).toEqual(want));
});
