import { describe, expect, it } from "vitest";
import { dropTargetAt } from "./fileDrop";

const ROOT = "/work/game/";
const FOLDERS = new Set(["Art"]);
const folderOf = (p: string) => (p === "" || FOLDERS.has(p) ? p : p.includes("/") ? p.slice(0, p.lastIndexOf("/")) : "");

// The panel's body as it is drawn: the file table with a row, or in its place the notice of a workspace
// still being read.
function body(withTree: boolean) {
  const panel = document.createElement("div");
  panel.className = "repo-panel-body";
  panel.innerHTML = withTree
    ? `<div class="file-tree-container"><div class="file-tree-header"></div><div class="file-tree">` +
      `<div class="tree-node" data-node-id="${ROOT}Art/hero.png"><span class="tree-label">hero.png</span></div></div></div>`
    : `<p class="workspace-tree-notice">Reading /work/game…</p>`;
  return panel;
}

describe("dropTargetAt", () => {
  it.each([
    { name: "a file row: its folder", withTree: true, under: ".tree-label", tab: "workspace", expected: { into: "Art", id: `${ROOT}Art` } },
    { name: "the table's empty space: the top", withTree: true, under: ".file-tree", tab: "workspace", expected: { into: "", id: ROOT } },
    { name: "the Server tab: nothing", withTree: true, under: ".tree-label", tab: "repo", expected: null },
    { name: "the notice shown instead of the table: nothing", withTree: false, under: ".workspace-tree-notice", tab: "workspace", expected: null },
  ])("$name", ({ withTree, under, tab, expected }) => {
    const container = body(withTree);
    const el = container.querySelector(under);
    const target = dropTargetAt({ type: "drop", paths: ["/home/ada/a.png"], x: 5, y: 5 }, { tab, hasRecord: true, rootId: ROOT, container, folderOf }, () => el);
    expect(target).toEqual(expected);
  });
});
