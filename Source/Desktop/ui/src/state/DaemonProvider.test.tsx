import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { ServiceBanner } from "../banners/StatusBanners";
import { daemonOp } from "../service/daemon";
import { tellLateFailure } from "../service/lateFailure";
import { allNotices, clearNotice, visibleNotices } from "../service/notices";
import { createFakeShell, type FakeShell } from "../shell/fakeShell";
import { setShell } from "../shell/shell";
import { DaemonProvider, useDaemon, type DaemonValue } from "./DaemonProvider";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const lists = (root: string) => ({ servers: [], workspaces: [{ root }] });

let fake: FakeShell;
let host: HTMLDivElement;
let root: Root;
let daemon: DaemonValue;
let answerStatus: (status: unknown) => void;

function Probe() {
  daemon = useDaemon();
  return null;
}

const settle = () => act(async () => {});
const emit = (payload: unknown) => act(() => fake.emit("daemon-event", payload));
const subscribes = () => fake.calls.filter((c) => c.command === "daemon" && (c.args.op as { op: string }).op === "subscribe").length;

// One shell for the file: the page's event hub listens to the shell it first saw, for the page's life.
beforeAll(() => {
  fake = createFakeShell();
  fake.handle("daemon_status", () => new Promise((resolve) => (answerStatus = resolve)));
  fake.handle("daemon", () => ({ id: 1, ok: true, data: null }));
  setShell(fake);
});

beforeEach(async () => {
  window.localStorage.clear();
  fake.calls.length = 0;
  host = document.createElement("div");
  root = createRoot(host);
  act(() =>
    root.render(
      <DaemonProvider>
        <Probe />
      </DaemonProvider>,
    ),
  );
  await settle();
});

afterEach(() => {
  act(() => root.unmount());
});

describe("daemon provider start-up status", () => {
  it("a status taken before the connection dropped does not mark the page connected, and the next connection is subscribed", async () => {
    await emit({ event: "disconnected" });
    answerStatus({ connected: true, daemonVersion: "1.0.0", welcome: lists("/old"), error: null });
    await settle();
    expect(daemon.connected).toBe(false);
    await emit({ event: "connected", welcome: lists("/new") });
    await settle();
    expect([daemon.connected, daemon.generation, subscribes()]).toEqual([true, 1, 1]);
  });

  it("a status taken before the connection came up keeps the newer lists and no problem", async () => {
    await emit({ event: "connected", welcome: lists("/new") });
    answerStatus({ connected: false, daemonVersion: null, welcome: null, error: "The service isn't running." });
    await settle();
    expect([daemon.connected, daemon.problem, daemon.workspaces]).toEqual([true, null, [{ root: "/new" }]]);
  });

  it("a status taken before the service became unreachable keeps the newer problem", async () => {
    await emit({ event: "unreachable", message: "The service refused this program." });
    answerStatus({ connected: false, daemonVersion: null, welcome: null, error: "The service isn't running." });
    await settle();
    expect([daemon.connected, daemon.problem]).toEqual([false, "The service refused this program."]);
  });

  it.each([
    { name: "a sign-in", event: { event: "server", host: "https://a.example", signedIn: true } },
    { name: "a fresh list", event: { event: "welcome", servers: [{ host: "https://a.example", user: "ann", signedIn: true }], workspaces: [{ root: "/new" }] } },
  ])("$name the service reported while the status was asked for outlives the older status", async ({ event }) => {
    await emit(event);
    answerStatus({
      connected: true,
      daemonVersion: "1.0.0",
      welcome: { servers: [{ host: "https://a.example", user: "ann", signedIn: false }], workspaces: [{ root: "/new" }] },
      error: null,
    });
    await settle();
    expect([daemon.connected, daemon.generation, subscribes()]).toEqual([true, 1, 1]);
    expect(daemon.servers.map((s) => [s.host, s.signedIn])).toEqual([["https://a.example", true]]);
  });

  it("with no connection event meanwhile, the status is taken as it is", async () => {
    answerStatus({ connected: true, daemonVersion: "1.0.0", welcome: lists("/ws"), error: null });
    await settle();
    expect([daemon.connected, daemon.generation, daemon.current, subscribes()]).toEqual([true, 1, "/ws", 1]);
  });
});

describe("a throttled sign-in", () => {
  const A = "https://studio:7443";
  const throttledLists = (root: string) => ({ servers: [{ host: A, user: "ada", signedIn: false, remembered: true }], workspaces: [{ root, host: A }] });
  const waitOfA = () => daemon.servers.find((s) => s.host === A)?.retryAfter ?? null;

  it.each([
    { name: "a welcome event", refresh: () => emit({ event: "welcome", ...throttledLists("/linked") }) },
    {
      name: "a reload",
      refresh: async () => {
        fake.handle("daemon", () => ({ id: 1, ok: true, data: throttledLists("/linked") }));
        await act(async () => void (await daemon.reload()));
        fake.handle("daemon", () => ({ id: 1, ok: true, data: null }));
      },
    },
  ])("keeps its wait over $name, which lists the servers without it", async ({ refresh }) => {
    await emit({ event: "connected", welcome: throttledLists("/ws") });
    await emit({ event: "server", host: A, signedIn: false, retryAfter: 30 });
    expect(waitOfA()).toBe(30);
    await refresh();
    expect(daemon.workspaces.map((w) => w.root)).toEqual(["/linked"]);
    expect(waitOfA()).toBe(30);
    // The service's own word ends it.
    await emit({ event: "server", host: A, signedIn: false, retryAfter: null });
    expect(waitOfA()).toBe(null);
  });

  const ada = { host: A, user: "ada", signedIn: true, remembered: true };
  const bob = { host: A, user: "bob", signedIn: false, remembered: true };
  it.each([
    { name: "over the one signed in", servers: [ada], after: [["ada", true, null]] },
    { name: "beside one remembered", servers: [ada, bob], after: [["ada", true, null], ["bob", false, 30]] },
  ])("while switching person $name signs out no one: the wait goes only to entries not signed in", async ({ servers, after }) => {
    await emit({ event: "connected", welcome: { servers, workspaces: [{ root: "/ws", host: A, user: "ada" }] } });
    // Bob's password mistyped once too often; the event names the server only.
    await emit({ event: "server", host: A, signedIn: false, retryAfter: 30 });
    expect(daemon.servers.map((s) => [s.user, s.signedIn, s.retryAfter ?? null])).toEqual(after);
    // The lists that follow name no wait: the one given stays.
    await emit({ event: "welcome", servers, workspaces: [{ root: "/ws", host: A, user: "ada" }] });
    expect(daemon.servers.map((s) => [s.user, s.signedIn, s.retryAfter ?? null])).toEqual(after);
    expect(daemon.workspaces.map((w) => w.root)).toEqual(["/ws"]);
  });
});

describe("reloads answered out of order", () => {
  it("the older reload's lists, answered last, do not replace the newer one's", async () => {
    const answers: ((data: unknown) => void)[] = [];
    fake.handle("daemon", (args) =>
      (args.op as { op: string }).op === "welcome"
        ? new Promise((resolve) => answers.push((data) => resolve({ id: 1, ok: true, data })))
        : { id: 1, ok: true, data: null },
    );
    await emit({ event: "connected", welcome: lists("/ws") });
    let older: unknown;
    let newer: unknown;
    await act(async () => {
      void daemon.reload().then((l) => (older = l));
      void daemon.reload().then((l) => (newer = l));
    });
    await act(async () => answers[1](lists("/after-link")));
    await act(async () => answers[0](lists("/before-link")));
    fake.handle("daemon", () => ({ id: 1, ok: true, data: null }));
    expect(daemon.workspaces.map((w) => w.root)).toEqual(["/after-link"]);
    // Each caller still gets the lists its own reload answered.
    expect([older, newer]).toEqual([lists("/before-link"), lists("/after-link")]);
  });
});

describe("a failure that arrives with the lost connection", () => {
  afterEach(() => {
    for (const n of allNotices()) clearNotice(n.key);
  });

  it("after its dialog was left is not told beside the reconnect banner, though that is set only after the loss renders", async () => {
    act(() =>
      root.render(
        <DaemonProvider>
          <Probe />
          <ServiceBanner />
        </DaemonProvider>,
      ),
    );
    await emit({ event: "connected", welcome: lists("/ws") });
    let refuse: (reason: unknown) => void = () => {};
    fake.handle("daemon", () => new Promise((_, reject) => (refuse = reject)));
    const saving = daemonOp({ op: "command", argv: ["account"] });
    await act(async () => {
      fake.emit("daemon-event", { event: "disconnected" });
      refuse("the Norvane daemon closed the connection");
      await saving.catch((reason) => tellLateFailure("Saving the account", reason));
      // The request's failure came before the banner's notice.
      expect(allNotices().map((n) => n.key)).not.toContain("daemon");
    });
    fake.handle("daemon", () => ({ id: 1, ok: true, data: null }));
    expect(visibleNotices().map((n) => n.text)).toEqual(["Reconnecting to Norvane's background service…"]);
  });
});
