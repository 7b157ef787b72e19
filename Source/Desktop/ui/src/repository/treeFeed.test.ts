// @vitest-environment node
import { describe, expect, it } from "vitest";
import { RETRY_DELAYS_MS, TreeFeed, EMPTY_FEED, type FeedState, type TreeAnswer } from "./treeFeed";

// A feed over scripted answers, a hand-run frame and hand-run timers.
function harness() {
  const requests: { op: string; workspace: string; paths?: string[] }[] = [];
  const answers: { resolve(a: TreeAnswer): void; reject(e: unknown): void }[] = [];
  let handler: (e: { workspace?: unknown; paths?: unknown }) => void = () => {};
  let frames: (() => void)[] = [];
  const timers: { run(): void; ms: number; cancelled: boolean }[] = [];
  let state: FeedState = EMPTY_FEED;
  const feed = new TreeFeed("/ws", EMPTY_FEED, {
    request: (op) => {
      requests.push(op);
      return new Promise((resolve, reject) => answers.push({ resolve, reject }));
    },
    subscribe: (h) => {
      handler = h;
      return () => (handler = () => {});
    },
    frame: (run) => {
      frames.push(run);
      return () => (frames = frames.filter((f) => f !== run));
    },
    timer: (run, ms) => {
      const t = { run, ms, cancelled: false };
      timers.push(t);
      return () => (t.cancelled = true);
    },
    publish: (s) => (state = s),
  });
  const settle = () => new Promise((r) => setTimeout(r, 0));
  return {
    feed,
    requests,
    state: () => state,
    timers,
    emit: (e: { workspace?: unknown; paths?: unknown }) => handler(e),
    runFrame: () => {
      const f = frames;
      frames = [];
      for (const run of f) run();
    },
    answer: async (a: TreeAnswer) => {
      answers.shift()!.resolve(a);
      await settle();
    },
    fail: async (message: string) => {
      answers.shift()!.reject({ message });
      await settle();
    },
  };
}

describe("TreeFeed", () => {
  it("one full request, then one partial request per frame with every path of the burst", async () => {
    const h = harness();
    expect(h.requests).toEqual([{ op: "tree", workspace: "/ws" }]);
    await h.answer({ files: [{ path: "b", state: "upToDate" }, { path: "a", state: "upToDate" }], folders: ["z", "y"] });
    expect(h.state()).toMatchObject({ loading: false, error: null, folders: ["y", "z"] });
    expect(h.state().files.map((f) => f.path)).toEqual(["a", "b"]);
    h.emit({ workspace: "/other", paths: ["x"] });
    h.emit({ workspace: "/ws", paths: ["a"] });
    h.emit({ workspace: "/ws", paths: ["c"] });
    h.emit({ workspace: "/ws", paths: ["y"] });
    expect(h.requests.length).toBe(1);
    h.runFrame();
    expect(h.requests[1]).toEqual({ op: "tree", workspace: "/ws", paths: ["a", "c", "y"] });
    // An event without paths while a request runs makes the next one full.
    h.emit({ workspace: "/ws", paths: null });
    h.runFrame();
    expect(h.requests.length).toBe(2);
    await h.answer({ files: [{ path: "c", state: "notAdded" }], gone: ["a"], folders: [] });
    expect(h.state().files.map((f) => f.path)).toEqual(["b", "c"]);
    expect(h.state().folders).toEqual(["z"]);
    expect(h.requests[2]).toEqual({ op: "tree", workspace: "/ws" });
  });

  it("a failed first request keeps its error only until a retry after a growing pause", async () => {
    const h = harness();
    await h.fail("the service is busy");
    expect(h.state()).toMatchObject({ loading: false, error: "the service is busy" });
    expect(h.timers.map((t) => t.ms)).toEqual([RETRY_DELAYS_MS[0]]);
    h.timers[0].run();
    expect(h.requests).toEqual([{ op: "tree", workspace: "/ws" }, { op: "tree", workspace: "/ws" }]);
    await h.fail("still busy");
    expect(h.timers.map((t) => t.ms)).toEqual([RETRY_DELAYS_MS[0], RETRY_DELAYS_MS[1]]);
    // The notice's retry asks at once and drops the waiting try.
    h.feed.retry();
    expect(h.timers[1].cancelled).toBe(true);
    expect(h.requests.length).toBe(3);
    await h.answer({ files: [], watchError: "inotify limit reached" });
    expect(h.state()).toMatchObject({ error: null, watchError: "inotify limit reached" });
  });

  it("a stopped feed writes nothing and retries nothing", async () => {
    const h = harness();
    h.feed.stop();
    await h.fail("gone");
    expect(h.state()).toBe(EMPTY_FEED);
    expect(h.timers).toEqual([]);
  });
});
