// @vitest-environment node
import { describe, expect, it } from "vitest";
import { changeClass, changeLabel } from "../submit/changeWords";
import { changeFromOp } from "./changeWords";
import {
  changesOf,
  filterPaths,
  rollbackConfirmText,
  rollbackFailureText,
  rowMatches,
  rowsFromHistories,
  rowsFromLog,
  type TreeItem,
} from "./historyRules";

const file = (path: string): TreeItem => ({ id: `repo:${path}`, type: "file" });
const folder = (path: string, children: TreeItem[]): TreeItem => ({ id: `repo:${path}`, type: "folder", children });
const bigFolder = folder("Big", Array.from({ length: 80 }, (_, i) => file(`Big/f${String(i).padStart(2, "0")}.txt`)));
const tree: TreeItem[] = [
  {
    id: "repo:",
    type: "folder",
    isRoot: true,
    children: [folder("A", [file("A/one.txt"), folder("A/B", [file("A/B/two.txt")]), file("A/three.txt")]), file("top.txt"), bigFolder],
  },
];

describe("filterPaths", () => {
  it.each([
    { name: "no selection", ids: [], paths: [] },
    { name: "a file", ids: ["repo:top.txt"], paths: ["top.txt"] },
    { name: "a folder, depth first in tree order", ids: ["repo:A"], paths: ["A/one.txt", "A/B/two.txt", "A/three.txt"] },
    { name: "selection order", ids: ["repo:top.txt", "repo:A/B"], paths: ["top.txt", "A/B/two.txt"] },
    { name: "the root: the whole project", ids: ["repo:A", "repo:"], paths: [] },
    { name: "the root after a folder of 50 files or more: the whole project", ids: ["repo:Big", "repo:"], paths: [] },
    { name: "an unknown id is skipped", ids: ["repo:nope", "repo:top.txt"], paths: ["top.txt"] },
    { name: "a folder and its own rows: each file once", ids: ["repo:A", "repo:A/one.txt", "repo:A/B/two.txt"], paths: ["A/one.txt", "A/B/two.txt", "A/three.txt"] },
    // A range over an expanded folder selects its rows and the folder: a file counts once against the 50.
    {
      name: "30 rows of a folder of 80, then the folder: its first 50 files",
      ids: [...bigFolder.children!.slice(0, 30).map((f) => f.id), "repo:Big"],
      paths: bigFolder.children!.slice(0, 50).map((f) => f.id.slice("repo:".length)),
    },
    {
      name: "files, then their folder, then another file",
      ids: ["repo:A/one.txt", "repo:A", "repo:top.txt"],
      paths: ["A/one.txt", "A/B/two.txt", "A/three.txt", "top.txt"],
    },
  ])("$name", ({ ids, paths }) => expect(filterPaths(ids, tree, "repo:")).toEqual(paths));

  it("a folder of 80 files gives its first 50", () => {
    const paths = filterPaths(["repo:Big", "repo:top.txt"], tree, "repo:");
    expect(paths).toHaveLength(50);
    expect(paths[0]).toBe("Big/f00.txt");
    expect(paths[49]).toBe("Big/f49.txt");
    expect(filterPaths(["repo:A"], null, "repo:")).toEqual([]);
  });
});

describe("rows", () => {
  it("file histories merge to one row per revision, newest first", () => {
    const rows = rowsFromHistories({
      "a.txt": [
        { revision: 1, author: "ada", date: "d1", description: "first" },
        { revision: 3, author: "ada", date: "d3", description: "old text" },
      ],
      "b.txt": [
        { revision: 3, author: "ada", date: "d3", description: "third" },
        { revision: 2, author: "bo", date: "d2", description: "second" },
      ],
      "c.txt": "not a list",
    });
    expect(rows.map((r) => [r.revision, r.description])).toEqual([
      [3, "third"],
      [2, "second"],
      [1, "first"],
    ]);
  });

  it("log pages read number and at; missing keys read empty", () => {
    expect(rowsFromLog({ revisions: [{ number: 7, author: "ada", at: "2026-01-02T03:04:05Z", description: "x" }, {}] })).toEqual([
      { revision: 7, author: "ada", date: "2026-01-02T03:04:05Z", description: "x" },
      { revision: 0, author: "", date: "", description: "" },
    ]);
    expect(rowsFromLog(null)).toEqual([]);
  });

  it.each([
    ["", true],
    ["  LIGHT ", true],
    ["12", true],
    ["lovelace", true],
    ["@ada", false],
    ["ada", true],
    ["bo", false],
  ])("search %j", (search, match) => {
    expect(rowMatches({ revision: 12, author: "ada", date: "", description: "Fix the lights" }, search, "Ada Lovelace")).toBe(match);
  });
});

describe("changes", () => {
  it("operations map to change words; renames keep their former path", () => {
    expect(
      changesOf({
        changes: [
          { seq: 1, op: "add", path: "a" },
          { seq: 2, op: "edit", path: "b" },
          { seq: 3, op: "delete", path: "c" },
          { seq: 4, op: "rename", path: "d", from: "old/d" },
          { seq: 5, op: "chmod", path: "e" },
        ],
        more: true,
      }),
    ).toEqual({
      changes: [
        { seq: 1, path: "a", change: "added" },
        { seq: 2, path: "b", change: "edited" },
        { seq: 3, path: "c", change: "deleted" },
        { seq: 4, path: "d", change: "renamed", from: "old/d" },
        { seq: 5, path: "e", change: "edited" },
      ],
      more: true,
    });
  });

  it.each([
    ["added", "Added", "added"],
    ["deleted", "Deleted", "deleted"],
    ["renamed", "Moved", "moved"],
    ["moved", "Moved", "moved"],
    ["edited", "Edited", "edited"],
    ["other", "Edited", "edited"],
  ])("%s → %s, %s", (word, label, cls) => {
    expect([changeLabel(word), changeClass(word)]).toEqual([label, cls]);
  });
  expect(changeFromOp(undefined)).toBe("edited");
});

describe("rollback texts", () => {
  it("say one revision per file and what was already rolled back", () => {
    expect(rollbackConfirmText(1, 4)).toBe("Reverting will submit a new revision restoring the selected file to how they were at revision 4.");
    expect(rollbackConfirmText(3, 4)).toBe(
      "Reverting will submit one new revision for each of the 3 selected files, restoring them to how they were at revision 4.",
    );
    expect(rollbackFailureText([], "a.txt", "locked by bo.")).toBe("Rolling back a.txt failed: locked by bo. Nothing was rolled back.");
    expect(rollbackFailureText(["a.txt", "b.txt"], "c.txt", "locked by bo.")).toBe(
      "Rolling back c.txt failed: locked by bo. Already rolled back, each as a revision of its own: a.txt, b.txt.",
    );
  });
});
