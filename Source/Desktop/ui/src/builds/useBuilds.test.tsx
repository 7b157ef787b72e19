// The build drive's list against servers whose answers the test hands out one by one.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { allNotices, clearNotice, visibleNotices } from "../service/notices";
import { setSessionServer } from "../service/sessionServer";
import { useBuilds, type BuildsValue } from "./useBuilds";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

interface Pending {
  what: string;
  answer(value: unknown): void;
  fail(error: unknown): void;
}
let pending: Pending[] = [];
// Each server has a function of its own, as the session's API has; its requests are named by the server.
const where = vi.hoisted(() => ({ server: "north" }));
const apis = new Map<string, (method: string, path: string) => Promise<unknown>>();
const apiOf = (server: string) => {
  let api = apis.get(server);
  if (!api) {
    api = (method: string, path: string) => new Promise((answer, fail) => pending.push({ what: `${server} ${method} ${path}`, answer, fail }));
    apis.set(server, api);
  }
  return api;
};
vi.mock("../service/useApi", () => ({ useApi: () => apiOf(where.server) }));
vi.mock("../state/SessionProvider", () => ({
  useSession: () => ({ server: where.server, signedIn: true, organizationEnabled: true }),
}));

let value: BuildsValue;
function Probe() {
  value = useBuilds();
  return null;
}
let host: HTMLDivElement;
let root: Root;
const take = async (what: string, outcome: { answer: unknown } | { fail: unknown }) => {
  const i = pending.findIndex((p) => p.what === what);
  expect(i, what).toBeGreaterThanOrEqual(0);
  const [p] = pending.splice(i, 1);
  await act(async () => ("answer" in outcome ? p.answer(outcome.answer) : p.fail(outcome.fail)));
};
const build = (id: string, name: string) => ({ id, name, platform: "linux", size: 10 });

beforeEach(async () => {
  pending = [];
  for (const n of allNotices()) clearNotice(n.key);
  setSessionServer(undefined);
  where.server = "north";
  host = document.createElement("div");
  root = createRoot(host);
  act(() => root.render(<Probe />));
  await take("north GET /api/builds", {
    answer: { builds: [build("aaaa000000000001", "north.zip")], count: 1, bytes: 10, pending: { upload: "bbbb000000000001", name: "big.zip" } },
  });
});
afterEach(() => act(() => root.unmount()));

describe("turning to another server", () => {
  it.each([
    ["before its list answers", async () => {}],
    ["when its list fails", () => take("south GET /api/builds", { fail: { message: "The server is busy." } })],
  ])("shows none of the first server's builds or unfinished upload %s", async (_when, step) => {
    where.server = "south";
    act(() => root.render(<Probe />));
    await step();
    expect([value.loaded, value.builds, value.count, value.pending]).toEqual([false, [], 0, null]);
  });

  // An error the first server's drive showed is about that server: the new server's drive doesn't show
  // it, and the first shows it again when turned back to.
  it.each([
    ["an action's failure", async () => {
      let renamed: Promise<void> = Promise.resolve();
      act(() => void (renamed = value.rename("aaaa000000000001", "hero.zip")));
      await take("north PATCH /api/builds/aaaa000000000001", { fail: { message: "That name is taken." } });
      await act(async () => renamed);
      await take("north GET /api/builds", { answer: { builds: [build("aaaa000000000001", "north.zip")], count: 1, bytes: 10, pending: null } });
      return "That name is taken.";
    }],
    ["an error the panel set", async () => {
      act(() => value.setError("Downloading /tmp/north.zip stopped: disk full"));
      return "Downloading /tmp/north.zip stopped: disk full";
    }],
  ])("shows none of the first server's errors: %s", async (_what, fail) => {
    const text = await fail();
    expect(value.error).toBe(text);
    where.server = "south";
    act(() => root.render(<Probe />));
    expect(value.error).toBeNull();
    await take("south GET /api/builds", { answer: { builds: [build("cccc000000000001", "south.zip")], count: 1, bytes: 10, pending: null } });
    expect(value.error).toBeNull();
    where.server = "north";
    act(() => root.render(<Probe />));
    expect(value.error).toBe(text);
  });

  it("shows the new server's list once it answers", async () => {
    where.server = "south";
    act(() => root.render(<Probe />));
    await take("south GET /api/builds", { answer: { builds: [build("cccc000000000001", "south.zip")], count: 1, bytes: 10, pending: null } });
    expect([value.loaded, value.builds.map((b) => b.name), value.pending]).toEqual([true, ["south.zip"], null]);
  });
});

describe("an action on the first server that ends after turning to another", () => {
  const south = { builds: [build("cccc000000000001", "south.zip")], count: 1, bytes: 10, pending: null };
  const answerAll = async (what: string, answer: unknown) => {
    while (pending.some((p) => p.what === what)) await take(what, { answer });
  };
  it.each([
    ["after the new server's list answered", true],
    ["before the new server's list answered", false],
  ])("leaves the new server's list shown when it ends %s", async (_when, southFirst) => {
    let renamed: Promise<void> = Promise.resolve();
    act(() => void (renamed = value.rename("aaaa000000000001", "hero.zip")));
    where.server = "south";
    act(() => root.render(<Probe />));
    if (southFirst) await take("south GET /api/builds", { answer: south });
    await take("north PATCH /api/builds/aaaa000000000001", { answer: {} });
    await act(async () => renamed);
    await answerAll("north GET /api/builds", { builds: [build("aaaa000000000001", "hero.zip")], count: 1, bytes: 10, pending: null });
    await answerAll("south GET /api/builds", south);
    expect([value.loaded, value.builds.map((b) => b.name)]).toEqual([true, ["south.zip"]]);
  });
});

describe("the outcome of an action on the first server that ends after turning to another", () => {
  const south = { builds: [build("cccc000000000001", "south.zip")], count: 1, bytes: 10, pending: null };
  const turnToSouth = async () => {
    where.server = "south";
    setSessionServer("south");
    act(() => root.render(<Probe />));
    await take("south GET /api/builds", { answer: south });
  };
  it.each([
    ["its failure is not shown on the new server, but told as a notice naming the first", { fail: { message: "That name is taken." } }, null, null, ["Renaming north.zip on north failed: That name is taken."]],
    ["its success leaves the new server's error shown", { answer: {} }, "Already deleted.", "Already deleted.", []],
  ])("%s", async (_name, outcome, southError, shown, told) => {
    let renamed: Promise<void> = Promise.resolve();
    act(() => void (renamed = value.rename("aaaa000000000001", "hero.zip")));
    await turnToSouth();
    if (southError !== null) {
      let removed: Promise<void> = Promise.resolve();
      act(() => void (removed = value.remove("cccc000000000001")));
      await take("south DELETE /api/builds/cccc000000000001", { fail: { message: southError } });
      await act(async () => removed);
      await take("south GET /api/builds", { answer: south });
    }
    await take("north PATCH /api/builds/aaaa000000000001", outcome);
    await act(async () => renamed);
    await take("south GET /api/builds", { answer: south });
    expect([value.error, value.builds.map((b) => b.name)]).toEqual([shown, ["south.zip"]]);
    expect(visibleNotices().map((n) => n.text)).toEqual(told);
  });

  it("a deletion that fails after the drive was closed is told as a notice", async () => {
    let removed: Promise<void> = Promise.resolve();
    act(() => void (removed = value.remove("aaaa000000000001")));
    act(() => root.render(<></>));
    await take("north DELETE /api/builds/aaaa000000000001", { fail: { message: "The server is busy." } });
    await act(async () => removed);
    expect(visibleNotices().map((n) => n.text)).toEqual(["Deleting north.zip failed: The server is busy."]);
  });
});
