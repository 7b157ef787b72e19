import { act } from "react";
import type { Root } from "react-dom/client";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { createFakeShell, type FakeShell } from "../shell/fakeShell";
import { setShell } from "../shell/shell";
import { mountInSession } from "../testing/mountInSession";
import { useDaemon } from "./DaemonProvider";
import { useSession, type SessionValue } from "./SessionProvider";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const STUDIO = "https://studio.example";
const listsAs = (user: string) => ({
  servers: [{ host: STUDIO, user, signedIn: true }],
  workspaces: [{ root: "/game", host: STUDIO, user: null }],
});

let fake: FakeShell;
let root: Root;
let session: SessionValue;
// Who the server's session token belongs to: GET /api/account answers for that person.
let signedInAs = "@ann";
// The server answers the account read as busy.
let accountBusy = false;

function Probe() {
  session = useSession();
  return null;
}

const settle = () => act(async () => {});

// One shell for the file: the page's event hub listens to the shell it first saw, for the page's life.
beforeAll(() => {
  fake = createFakeShell();
  fake.handle("daemon_status", () => ({ connected: true, daemonVersion: "1.0.0", welcome: listsAs("@ann"), error: null }));
  fake.handle("daemon", (args) => {
    const op = args.op as { op: string; path?: string };
    const reply = (data: unknown) => ({ id: 1, ok: true, data });
    if (op.op === "api" && op.path === "/api/account" && accountBusy) return reply({ status: 503, body: { error: "busy" } });
    if (op.op === "api" && op.path === "/api/account")
      return reply({ status: 200, body: { handle: signedInAs, displayName: signedInAs.slice(1), role: signedInAs === "@ann" ? "admin" : "member" } });
    return reply(op.op === "api" ? { status: 200, body: {} } : null);
  });
  setShell(fake);
});

beforeEach(async () => {
  window.localStorage.clear();
  signedInAs = "@ann";
  accountBusy = false;
  fake.calls.length = 0;
  ({ root } = mountInSession(<Probe />));
  await settle();
});

afterEach(() => {
  act(() => root.unmount());
});

afterAll(() => setShell(null));

describe("signing in as someone else on the same server", () => {
  it("the account read is the new person's, not the one signed in before", async () => {
    expect(session.account?.handle).toBe("@ann");
    expect(session.isAdmin).toBe(true);
    // What the service reports for a sign-in over another: still signed in, then lists naming the new person.
    signedInAs = "@bob";
    act(() => fake.emit("daemon-event", { event: "server", host: STUDIO, signedIn: true }));
    act(() => fake.emit("daemon-event", { event: "welcome", ...listsAs("@bob") }));
    await settle();
    expect(session.handle).toBe("@bob");
    expect(session.account?.handle).toBe("@bob");
    expect(session.isAdmin).toBe(false);
  });

  // Ann's workspace, Ann signed in; then the service speaks for Bob on that server, Ann's entry unchanged.
  async function bobSignsInBesideAnn(bobsAccountRead: "answers" | "fails") {
    const workspaces = [{ root: "/game", host: STUDIO, user: "@ann" }];
    act(() => fake.emit("daemon-event", { event: "welcome", servers: [{ host: STUDIO, user: "@ann", signedIn: true }], workspaces }));
    await settle();
    expect(session.account?.handle).toBe("@ann");
    expect(session.isAdmin).toBe(true);
    signedInAs = "@bob";
    accountBusy = bobsAccountRead === "fails";
    act(() => fake.emit("daemon-event", { event: "server", host: STUDIO, signedIn: true }));
    act(() =>
      fake.emit("daemon-event", {
        event: "welcome",
        servers: [
          { host: STUDIO, user: "@bob", signedIn: true },
          { host: STUDIO, user: "@ann", signedIn: true, remembered: true },
        ],
        workspaces,
      }),
    );
    await settle();
    expect(session.workspace?.root).toBe("/game");
    expect(session.isAdmin).toBe(false);
  }

  it("with the workspace linked by the person before, who stays signed in as well, the account read is still the new person's", async () => {
    await bobSignsInBesideAnn("answers");
    expect(session.account?.handle).toBe("@bob");
  });

  it("a read of the new person's account that fails drops the account of the person before", async () => {
    await bobSignsInBesideAnn("fails");
    expect(session.account).toBeNull();
  });
});

describe("turning to a server this computer has no workspace on", () => {
  const NORTH = "https://north.example";
  const SOUTH = "https://south.example";
  let daemon: ReturnType<typeof useDaemon>;
  function Both() {
    daemon = useDaemon();
    session = useSession();
    return null;
  }

  it.each([
    {
      name: "signed in to both, the other listed first",
      servers: [
        { host: NORTH, user: "@ann", signedIn: true },
        { host: SOUTH, user: "@ann", signedIn: true },
      ],
    },
    {
      name: "two people listed for it, the one signed in listed second",
      servers: [
        { host: NORTH, user: "@ann", signedIn: true },
        { host: SOUTH, user: "@old", signedIn: false },
        { host: SOUTH, user: "@ann", signedIn: true },
      ],
    },
  ])("the session is that server ($name)", async ({ servers }) => {
    act(() => root.unmount());
    ({ root } = mountInSession(<Both />));
    await settle();
    const lists = { servers, workspaces: [{ root: "/north", host: NORTH, user: "@ann" }] };
    act(() => fake.emit("daemon-event", { event: "welcome", ...lists }));
    act(() => daemon.setCurrent("/north"));
    expect(session.server).toBe(NORTH);
    act(() => daemon.turnTo(SOUTH, lists));
    expect(daemon.current).toBeNull();
    expect(session.server).toBe(SOUTH);
    expect(session.signedIn).toBe(true);
    // Choosing a workspace again is what decides the server then.
    act(() => daemon.setCurrent("/north"));
    expect(session.server).toBe(NORTH);
  });
});
