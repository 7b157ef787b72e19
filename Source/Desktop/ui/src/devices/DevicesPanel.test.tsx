import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// Every server read and command line waits until the test answers it.
const { pending, answer, api, command } = await vi.hoisted(async () => (await import("../testing/heldAnswers")).heldAnswers());
const where = vi.hoisted(() => ({ current: "/work/game", workspace: { projectId: "p-game", project: "Game" } }));

vi.mock("../service/useApi", () => ({ useApi: () => api, useCommand: () => command }));
vi.mock("../service/daemonEvents", () => ({ onDaemonEvent: () => () => {} }));
vi.mock("../state/DaemonProvider", () => ({ useDaemon: () => ({ current: where.current }) }));
vi.mock("../state/PeopleProvider", () => ({ usePeople: () => ({ getUser: (handle: string) => ({ handle, displayName: handle }) }) }));
vi.mock("../state/SessionProvider", () => ({
  useSession: () => ({ signedIn: true, account: { handle: "@ana" }, isAdmin: true, handle: "@ana", workspace: where.workspace, prefs: {} }),
}));

const { DevicesPanel } = await import("./DevicesPanel");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;

beforeEach(() => {
  pending.length = 0;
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
