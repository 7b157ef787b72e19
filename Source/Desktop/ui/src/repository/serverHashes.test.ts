// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { FileEntry } from "../files/fileEntries";
import { ServerHashes } from "./serverHashes";

describe("ServerHashes", () => {
  it("holds the hash of every entry with a revision, like a map built from the entries", () => {
    const files: FileEntry[] = [
      { path: "A/one.png", state: "upToDate", local: true, revision: 2, hash: "h1" },
      { path: "A/two.png", state: "notAdded", local: true, revision: null, hash: "local" },
      { path: "B/three.png", state: "modified", local: true, revision: 5, hash: "h3" },
      { path: "B/four.png", state: "markedForAdd", local: true, hash: "local" },
      { path: "C/five.png", state: "upToDate", local: false, revision: 1 },
    ].sort((a, b) => (a.path < b.path ? -1 : 1));
    const built = new Map<string, string>();
    for (const f of files) if (f.revision !== null && f.revision !== undefined && typeof f.hash === "string") built.set(f.path, f.hash);
    const hashes = new ServerHashes(files);
    expect(new Map(hashes)).toEqual(built);
    expect(hashes.size).toBe(2);
    expect([hashes.get("B/three.png"), hashes.get("A/two.png"), hashes.get("C/five.png"), hashes.get("Z")]).toEqual(["h3", undefined, undefined, undefined]);
    expect([hashes.has("A/one.png"), hashes.has("B/four.png")]).toEqual([true, false]);
  });
});
