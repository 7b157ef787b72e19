import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// Every server read and command line waits until the test answers it.
const { pending, held, answer, api, command } = await vi.hoisted(async () => (await import("../testing/heldAnswers")).heldAnswers());
const where = vi.hoisted(() => ({
  server: "https://studio",
  handle: "@ana",
  account: { handle: "@ana" } as { handle: string } | null,
  isAdmin: true,
  current: "/work/game",
  workspace: { projectId: "p-game", project: "Game" },
}));
// The server "https://other" is asked through requests named "other GET /api/...".
const apiOther = vi.hoisted(() =>
  Object.assign((method: string, path: string, body?: unknown) => held(`other ${method} ${path}`, { body }), api),
);

vi.mock("../service/useApi", () => ({ useApi: () => (where.server === "https://other" ? apiOther : api), useCommand: () => command }));
vi.mock("../service/daemonEvents", () => ({ onDaemonEvent: () => () => {} }));
vi.mock("../state/DaemonProvider", () => ({ useDaemon: () => ({ current: where.current }) }));
vi.mock("../state/PeopleProvider", () => ({ usePeople: () => ({ getUser: (handle: string) => ({ handle, displayName: handle }) }) }));
vi.mock("../state/SessionProvider", () => ({
  useSession: () => ({
    server: where.server,
    signedIn: true,
    account: where.account,
    isAdmin: where.isAdmin,
    handle: where.handle,
    workspace: where.workspace,
    prefs: {},
  }),
}));

const { DevicesPanel, DevicesPanelView } = await import("./DevicesPanel");
const { allNotices, clearNotice, visibleNotices } = await import("../service/notices");
const { setSessionServer } = await import("../service/sessionServer");
const { AdminDevicesView } = await import("./AdminDevicesView");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;

beforeEach(() => {
  pending.length = 0;
  for (const n of allNotices()) clearNotice(n.key);
  setSessionServer(undefined);
  where.server = "https://studio";
  where.handle = "@ana";
  where.account = { handle: "@ana" };
  where.isAdmin = true;
  where.current = "/work/game";
  where.workspace = { projectId: "p-game", project: "Game" };
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  act(() => root.render(<DevicesPanel />));
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

describe("forcing a check-in", () => {
  it("a lock shown from one project is released in that project even after the workspace turned to another", async () => {
    await answer("GET /api/devices?all=true", { devices: [{ id: "d1", name: "desk", owner: "@bob", locksHeld: 1 }] });
    await answer("GET /api/projects/p-game/locks", { locks: [{ path: "Content/Hero.uasset", device: "d1" }] });
    // The workspace turns to another project; its locks are still being read.
    where.current = "/work/tools";
    where.workspace = { projectId: "p-tools", project: "Tools" };
    act(() => root.render(<DevicesPanel />));
    act(() => host.querySelector<HTMLButtonElement>('[aria-label="Check in Content/Hero.uasset"]')?.click());
    const unlocks = pending.filter((p) => p.what.startsWith("unlock"));
    expect(unlocks.map((p) => [p.what, p.cwd])).toEqual([["unlock -f -- //Content/Hero.uasset", "/work/game"]]);
  });
});

describe("reading the list again after an action", () => {
  it("reads the locks of the workspace turned to while the action ran, not of the one it started in", async () => {
    await answer("GET /api/devices?all=true", { devices: [{ id: "d1", name: "desk", owner: "@ana", locksHeld: 1 }] });
    await answer("GET /api/projects/p-game/locks", { locks: [{ path: "Content/Hero.uasset", device: "d1" }] });
    act(() => host.querySelector<HTMLButtonElement>('[aria-label="Check in Content/Hero.uasset"]')!.click());
    // While the check-in runs, the workspace turns to another project, whose list is read at once.
    where.current = "/work/tools";
    where.workspace = { projectId: "p-tools", project: "Tools" };
    act(() => root.render(<DevicesPanel />));
    await answer("unlock -f -- //Content/Hero.uasset", {});
    for (let i = 0; i < 2; i++) await answer("GET /api/devices?all=true", { devices: [{ id: "d1", name: "desk", owner: "@ana", locksHeld: 1 }] });
    for (const p of [...pending]) {
      if (p.what === "GET /api/projects/p-tools/locks") await answer(p.what, { locks: [{ path: "Tools/Build.py", device: "d1" }] });
      if (p.what === "GET /api/projects/p-game/locks") await answer(p.what, { locks: [{ path: "Content/Hero.uasset", device: "d1" }] });
    }
    const files = [...host.querySelectorAll(".dk-file-row")].map((r) => r.textContent);
    expect(files).toEqual(["Tools/Build.pyTools"]);
  });
});

describe("turning to another server", () => {
  it("shows no device of the former server, so none is removed on the new one", async () => {
    act(() => root.render(<DevicesPanelView />));
    await answer("GET /api/devices?all=true", { devices: [{ id: "d1", name: "desk", owner: "@ana", locksHeld: 0 }] }, "last");
    await answer("GET /api/projects/p-game/locks", { locks: [] }, "last");
    act(() => host.querySelector<HTMLButtonElement>('[aria-label="Remove desk"]')!.click());
    // The page turns to a workspace of another server while the confirmation is up.
    where.server = "https://other";
    where.current = "/work/other";
    where.workspace = { projectId: "p-other", project: "Other" };
    act(() => root.render(<DevicesPanelView />));
    act(() => [...document.querySelectorAll("button")].find((b) => b.textContent === "Remove device")?.click());
    act(() => host.querySelector<HTMLButtonElement>('[aria-label="Remove desk"]')?.click());
    act(() => [...document.querySelectorAll("button")].find((b) => b.textContent === "Remove device")?.click());
    expect(pending.map((p) => p.what).filter((w) => w.includes("DELETE"))).toEqual([]);
    expect(host.textContent).toContain("Loading devices…");
  });
});

describe("the session turning to another person or server", () => {
  const turns = [
    {
      name: "the panel, signed in as another person on the same server",
      view: () => <DevicesPanelView />,
      turn: () => Object.assign(where, { handle: "@carl", account: { handle: "@carl" }, isAdmin: false }),
    },
    {
      name: "the administration's devices, turned to another server",
      view: () => <AdminDevicesView filter="" />,
      turn: () => Object.assign(where, { server: "https://other", current: "/work/other", workspace: { projectId: "p-other", project: "Other" } }),
    },
  ];

  it.each(turns)("$name shows none of the devices read before", async ({ view, turn }) => {
    act(() => root.render(view()));
    await answer("GET /api/devices?all=true", { devices: [{ id: "d1", name: "ana-desk", owner: "@ana", locksHeld: 0 }] }, "last");
    await answer("GET /api/projects/p-game/locks", { locks: [] }, "last");
    expect(host.textContent).toContain("ana-desk");
    turn();
    act(() => root.render(view()));
    expect(host.textContent).not.toContain("ana-desk");
    expect(host.querySelector('[aria-label="Remove ana-desk"]')).toBeNull();
  });

  it("a read begun for the former person that answers while the new one's account is still read is not shown", async () => {
    act(() => root.render(<DevicesPanelView />));
    // Signed in as another person whose account has not arrived yet.
    Object.assign(where, { handle: "@carl", account: null, isAdmin: false });
    act(() => root.render(<DevicesPanelView />));
    await answer("GET /api/devices?all=true", { devices: [{ id: "d1", name: "ana-desk", owner: "@ana", locksHeld: 0 }] }, "last");
    await answer("GET /api/projects/p-game/locks", { locks: [] }, "last");
    expect(host.textContent).not.toContain("ana-desk");
    expect(host.textContent).toContain("Loading devices…");
  });
});

describe("an action that fails after the panel was left", () => {
  const refused = { message: "The server is busy." };
  const showDevices = async () => {
    await answer("GET /api/devices?all=true", { devices: [{ id: "d1", name: "desk", owner: "@ana", locksHeld: 1 }] });
    await answer("GET /api/projects/p-game/locks", { locks: [{ path: "Content/Hero.uasset", device: "d1" }] });
  };
  const press = (label: string) => act(() => host.querySelector<HTMLButtonElement>(`[aria-label="${label}"]`)!.click());
  const startRemoval = async () => {
    await press("Remove desk");
    act(() => [...document.querySelectorAll("button")].find((b) => b.textContent === "Remove device")!.click());
    return "DELETE /api/devices/d1";
  };
  const startCheckIn = async () => {
    await press("Check in Content/Hero.uasset");
    return "unlock -f -- //Content/Hero.uasset";
  };
  const close = () => act(() => root.render(<></>));
  const turnToOther = () => {
    setSessionServer("https://other");
    Object.assign(where, { server: "https://other", current: "/work/other", workspace: { projectId: "p-other", project: "Other" } });
    act(() => root.render(<DevicesPanel />));
  };
  const stay = () => {};

  it.each([
    { name: "a removal, the panel closed", start: startRemoval, leave: close, told: ["Removing desk failed: The server is busy."] },
    { name: "a forced check-in, the panel closed", start: startCheckIn, leave: close, told: ["Checking in Content/Hero.uasset failed: The server is busy."] },
    { name: "a removal, turned to another server", start: startRemoval, leave: turnToOther, told: ["Removing desk on studio failed: The server is busy."] },
    { name: "a removal, the panel still shown", start: startRemoval, leave: stay, told: [] },
  ])("$name", async ({ start, leave, told }) => {
    await showDevices();
    const sent = await start();
    leave();
    const index = pending.findIndex((p) => p.what === sent);
    expect(index, sent).toBeGreaterThanOrEqual(0);
    const [call] = pending.splice(index, 1);
    await act(async () => call.fail(refused));
    expect(visibleNotices().map((n) => n.text)).toEqual(told);
    if (leave === stay) {
      await answer("GET /api/devices?all=true", { devices: [] });
      await answer("GET /api/projects/p-game/locks", { locks: [] });
      expect(host.querySelector(".dk-error")?.textContent).toBe("The server is busy.");
    }
  });
});
