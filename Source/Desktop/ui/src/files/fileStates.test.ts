// @vitest-environment node
import { describe, expect, it } from "vitest";
import { treeFromListing, type ListingEntry } from "../tree/treeNodes";
import { describeFileState, fileStateMap, folderTallies, noteStateChange, stateChangesBetween } from "./fileStates";

describe("describeFileState", () => {
  it.each([
    { status: "modified", detail: null, label: "Modified", title: "File has changes", color: "orange", text: /^This file has changes but is not checked out/ },
    { status: "outdated", detail: {}, label: "Outdated", title: "File is out of date", color: "red", text: /^Someone submitted a newer revision of this file/ },
    { status: "outdated", detail: { headRevision: 7 }, label: "Outdated", title: "Out of date — server has revision 7", color: "red", text: /^Someone submitted revision 7 of this file/ },
    { status: "outdated", detail: { headRevision: 7, withChanges: true }, label: "Outdated", title: "Out of date — server has revision 7", color: "red", text: /^This file has changes and it isn't based/ },
    { status: "checkedOutByMe", detail: { modified: true }, label: "Checked out, Modified", title: "File is checked out to you", color: "pale-green", text: /^You hold the lock/ },
    { status: "checkedOutByMe", detail: { modified: false }, label: "Checked out", title: "File is checked out to you", color: "pale-green", text: /^You hold the lock/ },
    { status: "notAdded", detail: null, label: "Not added", title: "File has not been added to the server yet", color: "red", text: /Click the Add New button/ },
    { status: "markedForAdd", detail: null, label: "Marked for add", title: "File has been marked for add", color: "pale-green", text: /Don't Add button/ },
    { status: "namingIssue", detail: {}, label: "Naming issue", title: "File name breaks a naming rule", color: "orange", text: /naming rule: \. Different operating systems/ },
    { status: "namingIssue", detail: { reason: "it ends with a dot" }, label: "Naming issue", title: "File name breaks a naming rule", color: "orange", text: /naming rule: it ends with a dot\. Different/ },
    { status: "lockedByOther", detail: { holderDisplayName: "Bo" }, label: "Checked out by Bo", title: "File is checked out by Bo", color: "orange", text: /^This file is checked out by Bo, so it is locked/ },
    { status: "lockedByMeElsewhere", detail: { deviceName: "Laptop" }, label: "Checked out by you on Laptop", title: "File is checked out by you on Laptop", color: "orange", text: /your device “Laptop”.*from “Laptop”/ },
    { status: "movedHere", detail: {}, label: "Moved", title: "File has been moved or renamed", color: "blue", text: /^This file was somewhere else and is now here\. When you submit.*under its old name\.$/ },
    { status: "movedHere", detail: { from: "a.png", detected: true, blockedBy: "bo" }, label: "Moved — blocked by bo", title: "Moved from a.png", color: "blue", text: /^This file was at a\.png .*old name\. Norvane noticed .*"Treat as separate delete and add" to unpair them\. You will not be able to submit it while bo has it checked out/ },
    { status: "movedHere", detail: { blockedBy: "bo", blockedByDisplayName: "Bo Li" }, label: "Moved — blocked by Bo Li", title: "File has been moved or renamed", color: "blue", text: /while Bo Li has/ },
    { status: "movedAway", detail: { to: "b.png" }, label: "Moved away", title: "Moved to b.png", color: "grey", text: /^This file has moved to b\.png\. It is still/ },
    { status: "movedAway", detail: null, label: "Moved away", title: "File has moved to another path", color: "grey", text: /^This file has moved to another path\./ },
    { status: "markedForDelete", detail: null, label: "Marked for delete", title: "File has been marked for delete", color: "red", text: /struck-through row/ },
  ])("$status $detail", ({ status, detail, label, title, color, text }) => {
    const p = describeFileState({ path: "x", status, detail });
    expect(p).toMatchObject({ kind: status, label, title, color });
    expect(p!.text).toMatch(text);
  });

  it.each(["upToDate", "unknown", "ignored", "someFutureState"])("%s has no presentation", (status) => {
    expect(describeFileState({ path: "x", status })).toBeNull();
    expect(fileStateMap([{ path: "x", status }]).size).toBe(0);
  });
});

describe("folderTallies", () => {
  const file = (name: string): ListingEntry => ({ name, type: "file", sizeBytes: 1 });
  const listing: ListingEntry[] = [
    {
      name: "Art",
      type: "folder",
      children: [file("a.png"), file("b.png"), file("c.png"), { name: "Deep", type: "folder", children: [file("d.png"), file("e.png")] }],
    },
  ];
  const root = "/ws/";
  const [tree] = treeFromListing(listing, root, "/ws");
  const art = tree.children![0];
  const states = fileStateMap([
    { path: "Art/a.png", status: "modified" },
    { path: "Art/b.png", status: "modified" },
    { path: "Art/c.png", status: "namingIssue" },
    { path: "Art/Deep/d.png", status: "checkedOutByMe" },
    { path: "Art/Deep/e.png", status: "lockedByOther", detail: { holderDisplayName: "Bo" } },
    // Gone from disk, so without a node.
    { path: "Art/Deep/z.png", status: "markedForDelete" },
    { path: "Art/Deep/y.png", status: "markedForDelete" },
    { path: "Artwork/q.png", status: "markedForDelete" },
    { path: "Other/o.png", status: "modified" },
  ]);

  it("counts every file below, in group order, with deletes that have no node", () => {
    const tallies = folderTallies(art, states, root);
    expect(tallies.map((t) => [t.key, t.count, t.title])).toEqual([
      ["checkedOutByMe", 1, "1 file checked out by you"],
      ["markedForDelete", 2, "2 files marked for delete"],
      ["modified", 3, "3 files modified"],
      ["lockedElsewhere", 1, "1 file checked out elsewhere"],
    ]);
    expect(tallies[1].paths).toEqual(["Art/Deep/y.png", "Art/Deep/z.png"]);
    expect(tallies[2].paths).toEqual(["Art/a.png", "Art/b.png", "Art/c.png"]);
  });

  it("skips nodes outside the root and folders without states", () => {
    expect(folderTallies(art, states, "/elsewhere/")).toEqual([]);
    expect(folderTallies(art, new Map(), root)).toEqual([]);
  });
});

describe("stateChangesBetween", () => {
  it("gathers the noted paths from a map to a later one, and knows nothing of other maps", () => {
    const a = new Map();
    const b = new Map();
    const c = new Map();
    const other = new Map();
    noteStateChange(b, a, ["x/1"]);
    noteStateChange(c, b, ["y/2", "x/3"]);
    expect(stateChangesBetween(a, a)).toEqual([]);
    expect(stateChangesBetween(a, b)).toEqual(["x/1"]);
    expect([...stateChangesBetween(a, c)!].sort()).toEqual(["x/1", "x/3", "y/2"]);
    expect(stateChangesBetween(c, a)).toBeNull();
    expect(stateChangesBetween(other, c)).toBeNull();
  });

  it("cuts long chains, so that old maps are let go", () => {
    const first = new Map();
    let last = first;
    for (let i = 0; i < 40; i++) {
      const next = new Map();
      noteStateChange(next, last, [`f${i}`]);
      last = next;
    }
    expect(stateChangesBetween(first, last)).toBeNull();
  });
});
