import { act } from "react";
import type { Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { notifyLimitHit } from "../service/limitSignal";
import { createFakeShell } from "../shell/fakeShell";
import { setShell } from "../shell/shell";
import { mountInSession } from "../testing/mountInSession";
import { LimitsProvider, useLimits, type Limits } from "./LimitsProvider";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const SERVER = "https://studio.example";
const welcome = { servers: [{ host: SERVER, user: "ann", signedIn: true }], workspaces: [] };

let root: Root;
let shown: Limits | null;
// The limit reads still waiting for their answer, oldest first.
let reads: ((limits: Limits) => void)[];

function Probe() {
  shown = useLimits().limits;
  return null;
}

const settle = () => act(async () => {});

beforeEach(async () => {
  reads = [];
  shown = null;
  const fake = createFakeShell();
  fake.handle("daemon_status", () => ({ connected: true, daemonVersion: "1.0.0", welcome, error: null }));
  fake.handle("daemon", (args) => {
    const op = args.op as { op: string; path?: string };
    const reply = (data: unknown) => ({ id: 1, ok: true, data });
    if (op.op !== "api") return reply(null);
    if (op.path === "/api/account") return reply({ status: 200, body: { handle: "ann", role: "admin" } });
    if (op.path === "/api/admin/limits") return new Promise((resolve) => reads.push((limits) => resolve(reply({ status: 200, body: limits }))));
    return reply({ status: 200, body: {} });
  });
  setShell(fake);
  ({ root } = mountInSession(
    <LimitsProvider>
      <Probe />
    </LimitsProvider>,
  ));
  await settle();
});

afterEach(() => {
  act(() => root.unmount());
  setShell(null);
});

describe("limits provider", () => {
  it.each([
    { name: "a window focus", again: () => window.dispatchEvent(new Event("focus")) },
    { name: "a limit signal", again: () => notifyLimitHit() },
  ])("after $name, an older read answering last does not replace the newer answer", async ({ again }) => {
    expect(reads).toHaveLength(1);
    act(again);
    expect(reads).toHaveLength(2);
    reads[1]({ planName: "after the upload" });
    await settle();
    reads[0]({ planName: "before the upload" });
    await settle();
    expect(shown).toEqual({ planName: "after the upload" });
  });
});
