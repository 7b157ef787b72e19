import { act, useEffect } from "react";
import type { Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createFakeShell } from "../shell/fakeShell";
import { setShell } from "../shell/shell";
import { mountInSession } from "../testing/mountInSession";
import { NORTH, SOUTH, twoServersWelcome } from "../testing/twoServers";
import { useDaemon, type DaemonValue } from "../state/DaemonProvider";
import { useSession } from "../state/SessionProvider";
import { RefusalBoundary } from "./RefusalBoundary";
import { useApi } from "./useApi";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const welcome = twoServersWelcome;
// The build drive is off on the north server only.
const builds = (server: string | undefined) =>
  server === NORTH
    ? { status: 403, body: { error: "Build drive is off on this server.", code: "not-enabled" } }
    : { status: 200, body: { builds: [] } };

let host: HTMLDivElement;
let root: Root;
let daemon: DaemonValue;

function BuildsList() {
  const api = useApi();
  const { server } = useSession();
  useEffect(() => {
    api("GET", "/api/builds").catch(() => {});
  }, [api]);
  return <p>builds of {server}</p>;
}

function Probe() {
  daemon = useDaemon();
  return null;
}

const settle = () => act(async () => {});

beforeEach(async () => {
  window.localStorage.clear();
  window.localStorage.setItem("norvane-current-workspace", "/north");
  const fake = createFakeShell();
  fake.handle("daemon_status", () => ({ connected: true, daemonVersion: "1.0.0", welcome, error: null }));
  fake.handle("daemon", (args) => {
    const op = args.op as { op: string; path?: string; server?: string };
    const reply = (data: unknown) => ({ id: 1, ok: true, data });
    if (op.op === "api" && op.path === "/api/builds") return reply(builds(op.server));
    return reply(op.op === "api" ? { status: 200, body: {} } : null);
  });
  setShell(fake);
  ({ host, root } = mountInSession(
    <>
      <Probe />
      <RefusalBoundary>
        <BuildsList />
      </RefusalBoundary>
    </>,
  ));
  await settle();
});

afterEach(() => {
  act(() => root.unmount());
  setShell(null);
});

describe("refusal boundary across a change of server", () => {
  it("a panel one server switched off is built afresh for the next server, which reads it again", async () => {
    expect(host.textContent).toBe("Build drive is off on this server.Try again");
    act(() => daemon.setCurrent("/south"));
    await settle();
    expect(host.textContent).toBe(`builds of ${SOUTH}`);
    // Back on the first server, its own answer switches the panel off again.
    act(() => daemon.setCurrent("/north"));
    await settle();
    expect(host.textContent).toBe("Build drive is off on this server.Try again");
  });
});
