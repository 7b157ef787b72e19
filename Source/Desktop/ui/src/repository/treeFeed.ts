// The feed of the workspace's file entries: one full `tree` request, then partial ones for the paths
// that `workspaceChanged` events name, at most one request at a time and one per animation frame.
// A failed request is tried again after a growing pause, so a tree that failed to load does not wait
// for some unrelated change on disk.
import type { FileEntry } from "../files/fileEntries";
import { mergeFiles, mergeFolders, sortedByPath, sortedPaths } from "./feedMerge";

export interface FeedState {
  files: FileEntry[];
  folders: string[];
  ignoredFolders: string[];
  loading: boolean;
  error: string | null;
  watchError: string | null;
  // The paths asked for in the round that made these lists; none after a full answer.
  changedPaths: string[] | null;
  // The file list that round's answer was merged into: a reader that drew an older one (two answers
  // came before it drew) cannot patch its tree with `changedPaths` alone.
  changedFrom: FileEntry[] | null;
  // Whether the lists came from an answer of the service: after a failed first read they are only the
  // empty lists the feed started with, and say nothing of the workspace's files.
  answered: boolean;
}

export interface TreeAnswer {
  files?: FileEntry[];
  folders?: string[];
  ignoredFolders?: string[];
  gone?: string[];
  watchError?: string | null;
}

export interface FeedDeps {
  request(op: { op: "tree"; workspace: string; paths?: string[] }): Promise<TreeAnswer>;
  subscribe(handler: (event: { workspace?: unknown; paths?: unknown }) => void): () => void;
  frame(run: () => void): () => void;
  timer(run: () => void, ms: number): () => void;
  publish(state: FeedState): void;
}

// Pauses before the next try after one, two, … failures in a row.
export const RETRY_DELAYS_MS = [1000, 2000, 5000, 10000, 30000];

export const EMPTY_FEED: FeedState = { files: [], folders: [], ignoredFolders: [], loading: true, error: null, watchError: null, changedPaths: null, changedFrom: null, answered: false };

const list = <T>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

export class TreeFeed {
  private live = true;
  private busy = false;
  private needFull = true;
  private pending = new Set<string>();
  private cancelFrame: (() => void) | null = null;
  private cancelRetry: (() => void) | null = null;
  private failures = 0;
  private readonly unsubscribe: () => void;

  constructor(
    private readonly root: string,
    private state: FeedState,
    private readonly deps: FeedDeps,
  ) {
    this.unsubscribe = deps.subscribe((e) => this.onEvent(e));
    this.pump();
  }

  stop(): void {
    this.live = false;
    this.unsubscribe();
    this.cancelFrame?.();
    this.cancelRetry?.();
  }

  // Asks for the whole tree again now (the notice's retry).
  retry(): void {
    this.cancelRetry?.();
    this.cancelRetry = null;
    this.needFull = true;
    this.pump();
  }

  // Asks again for what the page itself changed (a command's files), as an event would.
  changed(paths: readonly string[] | null): void {
    this.onEvent({ workspace: this.root, paths });
  }

  private onEvent(e: { workspace?: unknown; paths?: unknown }): void {
    if (!this.live || e.workspace !== this.root) return;
    if (Array.isArray(e.paths)) {
      for (const p of e.paths) if (typeof p === "string") this.pending.add(p);
    } else {
      this.needFull = true;
    }
    if (this.cancelFrame) return;
    this.cancelFrame = this.deps.frame(() => {
      this.cancelFrame = null;
      this.pump();
    });
  }

  private set(next: Partial<FeedState>): void {
    this.state = { ...this.state, ...next };
    this.deps.publish(this.state);
  }

  private pump(): void {
    if (!this.live || this.busy || (!this.needFull && this.pending.size === 0)) return;
    this.busy = true;
    const full = this.needFull;
    const paths = [...this.pending];
    this.pending.clear();
    this.needFull = false;
    const op = full ? { op: "tree" as const, workspace: this.root } : { op: "tree" as const, workspace: this.root, paths };
    this.deps.request(op).then(
      (answer) => {
        this.busy = false;
        if (!this.live) return;
        this.failures = 0;
        const a = answer ?? {};
        const watchError = typeof a.watchError === "string" && a.watchError !== "" ? a.watchError : null;
        if (full) {
          this.set({
            files: sortedByPath(list<FileEntry>(a.files)),
            folders: sortedPaths(list<string>(a.folders)),
            ignoredFolders: sortedPaths(list<string>(a.ignoredFolders)),
            watchError,
            loading: false,
            error: null,
            changedPaths: null,
            changedFrom: null,
            answered: true,
          });
        } else {
          this.set({
            files: mergeFiles(this.state.files, list<FileEntry>(a.files), list<string>(a.gone)),
            folders: mergeFolders(this.state.folders, paths, list<string>(a.folders)),
            ignoredFolders: mergeFolders(this.state.ignoredFolders, paths, list<string>(a.ignoredFolders)),
            watchError,
            loading: false,
            error: null,
            changedPaths: paths,
            changedFrom: this.state.files,
            answered: true,
          });
        }
        this.pump();
      },
      (reason: unknown) => {
        this.busy = false;
        this.needFull = true;
        if (!this.live) return;
        const message = (reason as { message?: unknown })?.message;
        this.set({ loading: false, error: typeof message === "string" && message !== "" ? message : "The workspace couldn't be read." });
        const delay = RETRY_DELAYS_MS[Math.min(this.failures, RETRY_DELAYS_MS.length - 1)];
        this.failures++;
        this.cancelRetry?.();
        this.cancelRetry = this.deps.timer(() => {
          this.cancelRetry = null;
          this.pump();
        }, delay);
      },
    );
  }
}
