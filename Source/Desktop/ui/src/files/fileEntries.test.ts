// @vitest-environment node
import { describe, expect, it } from "vitest";
import { availableActions, filesUnderSorted, filterUnderFolders, projectPath, type FileEntry } from "./fileEntries";

const f = (path: string, state: string, revision: number | null = 1): FileEntry => ({ path, state, revision });

const ALL: FileEntry[] = [
  f("Art/hero.png", "upToDate"),
  f("Art/new.png", "notAdded", null),
  f("Art/add.png", "markedForAdd", null),
  f("Code/main.cpp", "lockedByOther"),
  f("Code/gone.cpp", "markedForDelete"),
  f("Readme.md", "modified"),
];

describe("filterUnderFolders", () => {
  it.each([
    { selection: [""], expected: ALL.map((e) => e.path) },
    { selection: ["Art"], expected: ["Art/hero.png", "Art/new.png", "Art/add.png"] },
    { selection: ["Readme.md", "Code/main.cpp"], expected: ["Code/main.cpp", "Readme.md"] },
    // A folder's name that is only a prefix of another does not hold it.
    { selection: ["Ar"], expected: [] },
    { selection: [], expected: [] },
  ])("$selection", ({ selection, expected }) => {
    expect(filterUnderFolders(selection, ALL).map((e) => e.path)).toEqual(expected);
  });
});

describe("filesUnderSorted", () => {
  it("gives what filterUnderFolders gives for a list sorted by path, for random selections", () => {
    let seed = 5;
    const rand = () => ((seed = (seed * 1664525 + 1013904223) >>> 0) / 2 ** 32);
    const names = ["a", "a/b", "a/b/c", "a-b", "a/", "a//x", "b", "ab", "a/bc", "c/d"];
    const pick = () => names[Math.floor(rand() * names.length)];
    for (let round = 0; round < 300; round++) {
      const sorted = [...new Set(Array.from({ length: Math.floor(rand() * 10) }, pick))].sort().map((p) => f(p, "upToDate"));
      const selection = Array.from({ length: Math.floor(rand() * 4) }, () => (rand() < 0.1 ? "" : pick()));
      expect(filesUnderSorted(selection, sorted)).toEqual(filterUnderFolders(selection, sorted));
    }
  });
});

describe("availableActions", () => {
  const pick = (...paths: string[]) => ALL.filter((e) => paths.includes(e.path));
  const clean = [f("a", "upToDate"), f("b", "upToDate")];
  it.each([
    { name: "root offers checkout when anything is checkout-able", sel: ALL, all: ALL, on: ["checkout", "add", "delete", "revert", "submit"], label: "Add New" },
    { name: "only new local files: Add New, no checkout or delete", sel: pick("Art/new.png"), all: ALL, on: ["add", "submit"], label: "Add New" },
    { name: "files marked for add: Don't Add and revert", sel: pick("Art/add.png"), all: ALL, on: ["add", "revert", "submit"], label: "Don't Add" },
    { name: "both kinds: Add New wins", sel: pick("Art/add.png", "Art/new.png"), all: ALL, on: ["add", "revert", "submit"], label: "Add New" },
    { name: "locked by someone else: no checkout nor delete", sel: pick("Code/main.cpp"), all: ALL, on: ["submit"], label: "Add New" },
    { name: "marked for delete: no delete again, but revert", sel: pick("Code/gone.cpp"), all: ALL, on: ["revert", "submit"], label: "Add New" },
    { name: "submit with pending changes elsewhere", sel: pick("Art/hero.png"), all: ALL, on: ["checkout", "delete", "submit"], label: "Add New" },
    { name: "nothing pending: no submit", sel: clean, all: clean, on: ["checkout", "delete"], label: "Add New" },
    { name: "modified without revision is not checkout-able", sel: [f("x", "modified", null)], all: [f("x", "modified", null)], on: ["revert"], label: "Add New" },
  ])("$name", ({ sel, all, on, label }) => {
    const flags = availableActions(sel, all);
    expect(flags.refresh && flags.pull).toBe(true);
    const set = (["submit", "checkout", "add", "delete", "revert"] as const).filter((k) => flags[k]);
    expect(set.sort()).toEqual([...on].sort());
    expect(flags.addLabel).toBe(label);
  });
});

it("projectPath writes the command line's form", () => {
  expect(projectPath("Art/a b.png")).toBe("//Art/a b.png");
});
