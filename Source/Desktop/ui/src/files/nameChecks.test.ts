// @vitest-environment node
import { describe, expect, it } from "vitest";
import { checkFolderName, checkMovePath, folderSuggestions } from "./nameChecks";

const PATHS = new Set(["Readme.md", "Art/hero.png", "Art/New/x.png", "Code/main.cpp"]);
const FOLDERS = new Set(["Art", "Art/New", "Code"]);

describe("checkMovePath", () => {
  it.each([
    { typed: "  ", current: "Readme.md", folder: false, error: "Enter a path for this file." },
    { typed: "Readme.md/", current: "Readme.md", folder: false, error: "That is where it already is." },
    { typed: "/Docs/a.md", current: "Readme.md", folder: false, error: "Paths are relative to the project root, so they do not start with a slash." },
    { typed: "Docs//a.md", current: "Readme.md", folder: false, error: "That path has an empty folder name in it." },
    { typed: "Docs/../a.md", current: "Readme.md", folder: false, error: 'Paths cannot contain a ".." segment.' },
    { typed: "Docs/a?.md", current: "Readme.md", folder: false, error: "“a?.md” uses a character that is not allowed in a file name on Windows." },
    { typed: "Docs/a\u0007.md", current: "Readme.md", folder: false, error: "“a\u0007.md” contains a control character." },
    { typed: "Docs./a.md", current: "Readme.md", folder: false, error: "“Docs.” ends with a dot or a space." },
    { typed: "Docs/ a.md", current: "Readme.md", folder: false, error: "“ a.md” starts with a space." },
    { typed: "Art/Old", current: "Art", folder: true, error: "A folder cannot be moved into itself." },
    { typed: "Art/hero.png", current: "Readme.md", folder: false, error: "Something is already at that path." },
    { typed: "Code", current: "Readme.md", folder: false, error: "Something is already at that path." },
    { typed: "readme.md", current: "Readme.md", folder: false, error: "That clashes with “Readme.md”, which is the same path on Windows and macOS." },
  ])("refuses $typed", ({ typed, current, folder, error }) => {
    const r = checkMovePath(typed, current, PATHS, FOLDERS, folder);
    expect(r).toMatchObject({ ok: false, error });
  });

  it.each([
    { typed: "Art/New/a.png/", notice: null, path: "Art/New/a.png" },
    { typed: "Art/Newer/a.png", notice: "Art/Newer doesn’t exist yet — it will be created.", path: "Art/Newer/a.png" },
    { typed: "con.txt", notice: null, path: "con.txt" },
    { typed: "-odd.md", notice: null, path: "-odd.md" },
  ])("accepts $typed", ({ typed, notice, path }) => {
    expect(checkMovePath(typed, "Readme.md", PATHS, FOLDERS, false)).toEqual({ ok: true, error: null, notice, path });
  });
});

describe("folderSuggestions", () => {
  const folders = ["Art", "Art/New", "Art/Old", "Art/New/Deep", "art2", "Code"];
  it.each([
    // The typed part is a plain prefix, so art2 is offered too; shorter first.
    { typed: "art/x", expected: ["art2", "Art/New", "Art/Old", "Art/New/Deep"] },
    { typed: "Art/New/x", expected: ["Art/New/Deep"] },
    { typed: "hero.png", expected: [] },
    { typed: "/x", expected: [] },
  ])("$typed", ({ typed, expected }) => {
    expect(folderSuggestions(typed, folders, 6)).toEqual(expected);
  });
  it("keeps the first of the limit", () => {
    expect(folderSuggestions("Art/New/", folders, 1)).toEqual(["Art/New/Deep"]);
  });
});

describe("checkFolderName", () => {
  const siblings = new Set(["Maps"]);
  it.each([
    { name: " ", error: "Enter a folder name." },
    { name: "..", error: "Enter a folder name." },
    { name: "a/b", error: 'A folder name can\'t contain / \\ : * ? " < > or |.' },
    { name: 'say"hi', error: 'A folder name can\'t contain / \\ : * ? " < > or |.' },
    { name: "dots.", error: "A folder name can't end with a dot." },
    { name: "con.txt", error: '"con.txt" is a reserved name on Windows.' },
    { name: "LPT9", error: '"LPT9" is a reserved name on Windows.' },
    { name: "Maps ", error: 'An item named "Maps" already exists here.' },
    { name: "console", error: null },
    { name: "New Folder ", error: null },
  ])("$name", ({ name, error }) => {
    expect(checkFolderName(name, siblings)).toBe(error);
  });
});
