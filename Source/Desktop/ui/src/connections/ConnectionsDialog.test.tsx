import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// The sign-in dialog stands in with a hand on its report of a finished sign-in or setup; it and the
// reconnecting dialog write what they were opened with.
const reported = vi.hoisted(() => ({ onSignedIn: null as null | ((r: { setUp: boolean; origin: string }) => void) }));
vi.mock("./SignInDialog", () => ({
  SignInDialog: ({
    initialHost,
    initialHandle,
    onSignedIn,
  }: {
    initialHost: string;
    initialHandle: string;
    onSignedIn(r: { setUp: boolean; origin: string }): void;
  }) => {
    reported.onSignedIn = onSignedIn;
    return <p className="shown">{`sign in ${initialHost} ${initialHandle}`}</p>;
  },
}));
vi.mock("./ProjectsSheet", () => ({ ProjectsSheet: () => null }));
vi.mock("./ReconnectingDialog", () => ({
  ReconnectingDialog: ({ host, user }: { host: string; user: string }) => <p className="shown">{`reconnecting ${host} ${user}`}</p>,
}));
// The service's lists and the session the dialog sees; a test may put others in place.
type Entries = Record<string, unknown>[];
const lists = vi.hoisted(() => ({ servers: [] as Entries, workspaces: [] as Entries, current: null as string | null }));
// The lists a reload after a sign-in answers, and the servers the page was turned to.
const fresh = vi.hoisted(() => ({ value: { servers: [] as Entries, workspaces: [] as Entries }, turns: [] as string[] }));
const session = vi.hoisted(() => ({ value: { signedIn: false, server: "https://studio:7443", retryAfter: null as number | null } }));
vi.mock("../state/DaemonProvider", () => ({
  useDaemon: () => ({ ...lists, reload: async () => fresh.value, turnTo: (host: string) => fresh.turns.push(host) }),
}));
vi.mock("../state/SessionProvider", () => ({ useSession: () => session.value }));

const { ConnectionsDialog } = await import("./ConnectionsDialog");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
const closes: string[] = [];

const render = () =>
  act(() => root.render(<ConnectionsDialog onClose={() => closes.push("close")} onSwitchPage={(p) => closes.push(`page ${p}`)} />));

beforeEach(() => {
  closes.length = 0;
  Object.assign(lists, { servers: [], workspaces: [], current: null });
  fresh.value = { servers: [], workspaces: [] };
  fresh.turns.length = 0;
  session.value = { signedIn: false, server: "https://studio:7443", retryAfter: null };
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  render();
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

describe("a setup that finishes", () => {
  it("closes the dialog and opens the administration page", async () => {
    await act(async () => reported.onSignedIn!({ setUp: true, origin: "https://studio:7443" }));
    expect(closes).toEqual(["page administration", "close"]);
  });

  it("after the dialog was closed, does not close whatever dialog is open by then", async () => {
    act(() => root.unmount());
    root = createRoot(host);
    await act(async () => reported.onSignedIn!({ setUp: true, origin: "https://studio:7443" }));
    expect(closes).not.toContain("close");
  });
});

describe("the server entry the dialog starts from", () => {
  // Two people known on one server; the chosen workspace is Ana's, whose remembered sign-in is held back.
  const studio = "https://studio:7443";
  it.each([
    {
      name: "a held-back remembered sign-in counts down for the workspace's person",
      retryAfter: 20,
      shown: "reconnecting https://studio:7443 @ana",
    },
    { name: "signing in starts with the workspace's person", retryAfter: null, shown: "sign in studio:7443 @ana" },
  ])("$name, not with another one listed first for that server", ({ retryAfter, shown }) => {
    Object.assign(lists, {
      servers: [
        { host: studio, user: "@bo", signedIn: false, remembered: false, retryAfter },
        { host: studio, user: "@ana", signedIn: false, remembered: true, retryAfter },
      ],
      workspaces: [{ root: "/game", host: studio, user: "@ana", project: "Game" }],
      current: "/game",
    });
    session.value = { signedIn: false, server: studio, retryAfter };
    render();
    expect(document.querySelector(".shown")?.textContent).toBe(shown);
  });
});

describe("a sign-in that finishes", () => {
  const studio = "https://studio:7443";
  const north = "https://north:7443";
  // Ana's workspace on the studio server is the current one; Bo signs in there over her.
  const before = {
    servers: [
      { host: north, user: "@ana", signedIn: true },
      { host: studio, user: "@ana", signedIn: false },
    ],
    workspaces: [
      { root: "/north", host: north, user: "@ana", project: "North" },
      { root: "/game", host: studio, user: "@ana", project: "Game" },
    ],
    current: "/game",
  };
  it.each([
    { name: "to another server turns the page to it", origin: north, signedInAs: "@ana", turns: [north] },
    { name: "as the workspace's own person stays on its workspace", origin: studio, signedInAs: "@ana", turns: [] },
    { name: "as someone else, hiding the workspace, stays on that server", origin: studio, signedInAs: "@bo", turns: [studio] },
  ])("$name", async ({ origin, signedInAs, turns }) => {
    Object.assign(lists, before);
    fresh.value = {
      servers: [before.servers[0], { host: studio, user: signedInAs, signedIn: true }],
      workspaces: before.workspaces,
    };
    render();
    await act(async () => reported.onSignedIn!({ setUp: false, origin }));
    expect(fresh.turns).toEqual(turns);
  });
});
