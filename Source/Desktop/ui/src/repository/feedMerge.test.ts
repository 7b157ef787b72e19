// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { FileEntry } from "../files/fileEntries";
import { INSERTION_LIMIT, mergeFiles, mergeFolders, sortedByPath } from "./feedMerge";
import { buildBrowser, buildBrowserFromFiles, inServerTab, inWorkspaceTab, listingFromFiles, patchBrowser, patchStateMaps, serverEntries, stateMaps, workspaceEntries, type LazyListing } from "./treeBuild";
import { findNodeById, toggleFolder, type TreeNode } from "../tree/treeNodes";

const e = (path: string, state = "upToDate", extra: Partial<FileEntry> = {}): FileEntry => ({ path, state, local: true, revision: 1, ...extra });

// A small deterministic generator, so a failing sequence can be replayed from its seed.
function random(seed: number) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

describe("mergeFiles", () => {
  it("a path both listed and gone is removed; removing an absent path does nothing", () => {
    const old = [e("a"), e("b"), e("c")];
    expect(mergeFiles(old, [e("b", "modified"), e("bb")], ["b", "zz"]).map((x) => x.path)).toEqual(["a", "bb", "c"]);
  });

  it("code-unit order, not locale order", () => {
    expect(mergeFiles([e("a"), e("b")], [e("B"), e("_")], []).map((x) => x.path)).toEqual(["B", "_", "a", "b"]);
  });

  it.each([INSERTION_LIMIT, INSERTION_LIMIT + 1])("%i changes give the same list as a full rebuild", (n) => {
    const old = Array.from({ length: 50 }, (_, i) => e(`f${String(i * 2).padStart(3, "0")}`));
    const files = Array.from({ length: n }, (_, i) => e(`f${String(i * 3).padStart(3, "0")}`, "modified"));
    const expected = sortedByPath([...old.filter((o) => !files.some((f) => f.path === o.path)), ...files]);
    expect(mergeFiles(old, files, [])).toEqual(expected);
  });

  it("for random sequences of changes the partial merge equals the full rebuild", () => {
    const rand = random(40);
    const universe = Array.from({ length: 120 }, (_, i) => `d${i % 7}/f${(i * 37) % 120}`);
    for (let round = 0; round < 200; round++) {
      let merged: FileEntry[] = [];
      const truth = new Map<string, FileEntry>();
      const steps = 1 + Math.floor(rand() * 6);
      for (let s = 0; s < steps; s++) {
        // Small batches (binary search) and large ones (linear pass) alike.
        const size = rand() < 0.5 ? Math.floor(rand() * 10) : Math.floor(rand() * 80);
        const files: FileEntry[] = [];
        const gone: string[] = [];
        for (let k = 0; k < size; k++) {
          const path = universe[Math.floor(rand() * universe.length)];
          if (rand() < 0.3) gone.push(path);
          else files.push(e(path, rand() < 0.5 ? "modified" : "upToDate", { size: k }));
        }
        merged = mergeFiles(merged, files, gone);
        for (const f of files) truth.set(f.path, f);
        for (const g of gone) truth.delete(g);
        const last = new Map(files.map((f) => [f.path, f]));
        for (const [p, f] of last) if (!gone.includes(p)) truth.set(p, f);
      }
      expect(merged).toEqual(sortedByPath([...truth.values()]));
    }
  });
});

describe("mergeFolders", () => {
  it("sets only asked-for paths from the answer", () => {
    expect(mergeFolders(["Art", "Code"], ["Code", "New"], ["New", "Other"])).toEqual(["Art", "New"]);
  });
});

describe("the two tabs", () => {
  const files = [
    e("Art/hero.png", "checkedOutByMe", { detail: { modified: false } }),
    e("Art/gone.png", "markedForDelete", { local: false }),
    e("Art/new.png", "notAdded", { revision: null }),
    e("Code/main.cpp", "upToDate", { local: false }),
  ];

  it("server tab: files with a revision or a server state; workspace tab: local files not marked for delete", () => {
    expect(serverEntries(files).map((f) => f.path)).toEqual(["Art/hero.png", "Art/gone.png", "Code/main.cpp"]);
    expect(workspaceEntries(files, [], new Map()).entries.map((f) => f.path)).toEqual(["Art/hero.png", "Art/new.png"]);
  });

  it("lazy listings of ignored folders add ignored rows and lazy subfolders", () => {
    const lazy = new Map<string, LazyListing>([
      ["Build", { files: [{ path: "Build/out.o", size: 4, modifiedMs: null }], folders: ["Build/Deep"] }],
      ["Art", { files: [{ path: "Art/not-ignored.png" }], folders: [] }],
    ]);
    const { entries, ignored } = workspaceEntries(files, ["Build"], lazy);
    expect([...ignored]).toEqual(["Build", "Build/Deep"]);
    const listing = listingFromFiles(entries, ["Art", "Empty"], ignored);
    expect(listing.map((l) => [l.name, l.type, l.ignored ?? false, l.lazy ?? false])).toEqual([
      ["Art", "folder", false, false],
      ["Empty", "folder", false, false],
      ["Build", "folder", true, true],
    ]);
    const build = listing[2].children!;
    expect(build.map((l) => [l.name, l.ignored ?? false, l.lazy ?? false])).toEqual([
      ["Deep", true, true],
      ["out.o", true, false],
    ]);
  });

  it("the one-pass build gives the same trees as the listing, for random files, folders and clashes", () => {
    const rand = random(11);
    const names = ["a", "b", "a/b", "a/b/c", "b/a", "c", "a/c", "Build", "Build/x", "d/e/f"];
    const pick = (list: string[]) => list[Math.floor(rand() * list.length)];
    for (let round = 0; round < 200; round++) {
      const paths = Array.from({ length: Math.floor(rand() * 12) }, () => `${pick(names)}${rand() < 0.5 ? "" : `/f${Math.floor(rand() * 3)}`}`);
      // Sorted like the feed, with some ignored files of lazy listings after them in any order.
      const files = sortedByPath(paths.map((p) => e(p, rand() < 0.3 ? "modified" : "upToDate", { size: Math.floor(rand() * 5000), modifiedMs: rand() < 0.5 ? null : 1.7e12 })));
      for (let k = Math.floor(rand() * 3); k > 0; k--) files.push(e(`${pick(names)}/late${k}`, "ignored", { revision: undefined }));
      const folders = sortedByPath(Array.from({ length: Math.floor(rand() * 4) }, () => e(pick(names)))).map((f) => f.path);
      const ignored = new Set(Array.from({ length: Math.floor(rand() * 3) }, () => pick(names)));
      const listed = buildBrowser(listingFromFiles(files, folders, ignored), "/ws/", "/ws");
      expect(buildBrowserFromFiles(files, folders, ignored, "/ws/", "/ws")).toEqual(listed);
      const opened = { ...listed, tree: listed.tree[0].children!.reduce((t, n) => (n.type === "folder" && rand() < 0.5 ? toggleFolder(t, n.id) : t), listed.tree), scrollTop: 22 };
      expect(buildBrowserFromFiles(files, folders, ignored, "/ws/", "/ws", opened)).toEqual(buildBrowser(listingFromFiles(files, folders, ignored), "/ws/", "/ws", opened));
    }
  });

  it("a rebuild keeps open folders, selection, sort and scroll", () => {
    const first = buildBrowser(listingFromFiles(files, [], new Set()), "/ws/", "/ws");
    expect([...first.selectedIds]).toEqual(["/ws/"]);
    const opened = { ...first, tree: toggleFolder(first.tree, "/ws/Art"), selectedIds: new Set(["/ws/Art/hero.png"]), scrollTop: 44, sort: { column: "size" as const, direction: "desc" as const } };
    const next = buildBrowser(listingFromFiles([...files, e("Art/more.png")], [], new Set()), "/ws/", "/ws", opened);
    expect(findNodeById(next.tree, "/ws/Art")!.expanded).toBe(true);
    expect(findNodeById(next.tree, "/ws/Code")!.expanded).toBe(false);
    expect(findNodeById(next.tree, "/ws/Art/more.png")).toBeDefined();
    expect(next).toMatchObject({ selectedIds: opened.selectedIds, scrollTop: 44, sort: opened.sort });
  });
});

describe("patching the trees for small changes", () => {
  // Children in name order at every level, so that trees built in different orders compare equal.
  const canonical = (nodes: TreeNode[]): unknown =>
    [...nodes].sort((a, b) => (a.name < b.name ? -1 : 1)).map((n) => ({ ...n, children: n.children ? canonical(n.children) : undefined }));

  it("gives the same trees and state maps as a full rebuild, for random changes", () => {
    const rand = random(7);
    const universe = Array.from({ length: 60 }, (_, i) => `d${i % 4}/s${i % 3}/f${i}`).concat(["top-a", "top-b"]);
    const states = ["upToDate", "modified", "notAdded", "markedForDelete", "checkedOutByMe"];
    const folders = ["d0", "d1", "d1/s1"];
    const pick = (): FileEntry => {
      const state = states[Math.floor(rand() * states.length)];
      const path = universe[Math.floor(rand() * universe.length)];
      return e(path, state, { local: state !== "markedForDelete", revision: state === "notAdded" ? null : 2, size: Math.floor(rand() * 5000) });
    };
    for (let round = 0; round < 100; round++) {
      let files = sortedByPath([...new Map(Array.from({ length: 30 }, pick).map((f) => [f.path, f])).values()]);
      const build = (fs: FileEntry[]) => ({
        repo: buildBrowser(listingFromFiles(serverEntries(fs), [], new Set()), "P/", "P"),
        ws: buildBrowser(listingFromFiles(workspaceEntries(fs, [], new Map()).entries, folders, new Set()), "/ws/", "/ws"),
      });
      let patched = build(files);
      let maps = stateMaps(files);
      for (let step = 0; step < 4; step++) {
        const changed = Array.from({ length: 1 + Math.floor(rand() * 4) }, pick);
        const gone = rand() < 0.5 ? [universe[Math.floor(rand() * universe.length)]] : [];
        files = mergeFiles(files, changed, gone);
        const paths = [...changed.map((c) => c.path), ...gone];
        const keep = new Set(folders);
        patched = {
          repo: patchBrowser(patched.repo, "P/", files, paths, inServerTab, () => false),
          ws: patchBrowser(patched.ws, "/ws/", files, paths, inWorkspaceTab, (p) => keep.has(p)),
        };
        maps = patchStateMaps(maps, files, paths);
      }
      const full = build(files);
      expect(canonical(patched.repo.tree)).toEqual(canonical(full.repo.tree));
      expect(canonical(patched.ws.tree)).toEqual(canonical(full.ws.tree));
      expect(maps).toEqual(stateMaps(files));
    }
  });
});

describe("patching where a file and a folder share a name", () => {
  const canonical = (nodes: TreeNode[]): unknown =>
    [...nodes].sort((a, b) => (a.name < b.name ? -1 : 1)).map((n) => ({ ...n, children: n.children ? canonical(n.children) : undefined }));
  // Each case: the files before, the answer's changes and removals, and the order the event named the paths in.
  const cases: { name: string; before: string[]; changed: string[]; gone: string[]; paths: string[] }[] = [
    { name: "a file replaced by a folder, the new file named first", before: ["a", "b"], changed: ["a/x"], gone: ["a"], paths: ["a/x", "a"] },
    { name: "a file replaced by a folder, the old file named first", before: ["a", "b"], changed: ["a/x"], gone: ["a"], paths: ["a", "a/x"] },
    { name: "a folder replaced by a file, the file named first", before: ["a/x", "b"], changed: ["a"], gone: ["a/x"], paths: ["a", "a/x"] },
    { name: "a folder replaced by a file, the old file named first", before: ["a/x", "b"], changed: ["a"], gone: ["a/x"], paths: ["a/x", "a"] },
    { name: "a folder that hid a file of its name empties", before: ["a", "a/x"], changed: [], gone: ["a/x"], paths: ["a/x"] },
    { name: "a file of a folder's name while the folder keeps files", before: ["a/x", "a/y"], changed: ["a"], gone: ["a/x"], paths: ["a", "a/x"] },
    { name: "a deeper file replaced by a folder", before: ["d/a", "d/b"], changed: ["d/a/y/z"], gone: ["d/a"], paths: ["d/a/y/z", "d/a"] },
  ];
  it.each(cases)("$name: the patched trees equal a full rebuild", ({ before, changed, gone, paths }) => {
    const build = (fs: FileEntry[]) => ({
      repo: buildBrowser(listingFromFiles(serverEntries(fs), [], new Set()), "P/", "P"),
      ws: buildBrowser(listingFromFiles(workspaceEntries(fs, [], new Map()).entries, [], new Set()), "/ws/", "/ws"),
    });
    const old = sortedByPath(before.map((p) => e(p)));
    const files = mergeFiles(old, changed.map((p) => e(p, "modified")), gone);
    const start = build(old);
    const full = build(files);
    expect(canonical(patchBrowser(start.repo, "P/", files, paths, inServerTab, () => false).tree)).toEqual(canonical(full.repo.tree));
    expect(canonical(patchBrowser(start.ws, "/ws/", files, paths, inWorkspaceTab, () => false).tree)).toEqual(canonical(full.ws.tree));
  });
});
