import { act, useEffect } from "react";
import type { Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createFakeShell } from "../shell/fakeShell";
import { setShell } from "../shell/shell";
import { mountInSession } from "../testing/mountInSession";
import { NORTH, twoServersWelcome } from "../testing/twoServers";
import { useDaemon, type DaemonValue } from "../state/DaemonProvider";
import { allNotices, clearNotice } from "./notices";
import { useApi } from "./useApi";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const welcome = twoServersWelcome;

let root: Root;
let daemon: DaemonValue;
// The north server's answers to the panel's read, held until the test lets them go.
let northHeld: ((reply: unknown) => void)[];

function Reader() {
  const api = useApi();
  useEffect(() => {
    api("GET", "/api/stats").catch(() => {});
  }, [api]);
  return null;
}

function Probe() {
  daemon = useDaemon();
  return null;
}

const settle = () => act(async () => {});

beforeEach(async () => {
  window.localStorage.clear();
  window.localStorage.setItem("norvane-current-workspace", "/north");
  for (const n of allNotices()) clearNotice(n.key);
  northHeld = [];
  const fake = createFakeShell();
  fake.handle("daemon_status", () => ({ connected: true, daemonVersion: "1.0.0", welcome, error: null }));
  fake.handle("daemon", (args) => {
    const op = args.op as { op: string; path?: string; server?: string };
    if (op.op === "api" && op.path === "/api/stats" && op.server === NORTH) return new Promise((resolve) => northHeld.push(resolve));
    return { id: 1, ok: true, data: op.op === "api" ? { status: 200, body: {} } : null };
  });
  setShell(fake);
  ({ root } = mountInSession(
    <>
      <Probe />
      <Reader />
    </>,
  ));
  await settle();
});

afterEach(() => {
  act(() => root.unmount());
  setShell(null);
});

describe("connection notices across a change of server", () => {
  it("the first server failing after the page turned to another raises no notice over the new one", async () => {
    expect(northHeld).toHaveLength(1);
    act(() => daemon.setCurrent("/south"));
    await settle();
    await act(async () => northHeld[0]({ id: 1, ok: false, error: "north.example can't be reached", code: "unreachable" }));
    expect(allNotices()).toEqual([]);
    // Back on the first server, its own failure is shown.
    act(() => daemon.setCurrent("/north"));
    await settle();
    await act(async () => northHeld[1]({ id: 1, ok: false, error: "north.example can't be reached", code: "unreachable" }));
    expect(allNotices().map((n) => [n.key, n.text])).toEqual([["server", "North.example can't be reached"]]);
  });
});
