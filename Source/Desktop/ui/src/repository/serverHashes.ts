// The server's head hash of each file, read straight from the feed's sorted entries: a map made anew
// for every change of a large workspace would cost each change a pass over all of its files.
import type { FileEntry } from "../files/fileEntries";
import { findByPath } from "./feedMerge";

const hashOf = (e: FileEntry | null): string | undefined =>
  e && e.revision !== null && e.revision !== undefined && typeof e.hash === "string" ? e.hash : undefined;

export class ServerHashes implements ReadonlyMap<string, string> {
  private count: number | null = null;

  // `files` sorted by path, as the feed keeps them.
  constructor(private readonly files: readonly FileEntry[]) {}

  get(path: string): string | undefined {
    return hashOf(findByPath(this.files, path));
  }

  has(path: string): boolean {
    return this.get(path) !== undefined;
  }

  get size(): number {
    if (this.count === null) {
      let n = 0;
      for (const e of this.files) if (hashOf(e) !== undefined) n++;
      this.count = n;
    }
    return this.count;
  }

  *entries(): MapIterator<[string, string]> {
    for (const e of this.files) {
      const hash = hashOf(e);
      if (hash !== undefined) yield [e.path, hash];
    }
  }

  *keys(): MapIterator<string> {
    for (const [path] of this.entries()) yield path;
  }

  *values(): MapIterator<string> {
    for (const [, hash] of this.entries()) yield hash;
  }

  [Symbol.iterator](): MapIterator<[string, string]> {
    return this.entries();
  }

  forEach(run: (hash: string, path: string, map: ReadonlyMap<string, string>) => void): void {
    for (const [path, hash] of this.entries()) run(hash, path, this);
  }
}
