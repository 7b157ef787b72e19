import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { onLimitHit } from "../service/limitSignal";
import { createFakeShell, type FakeShell } from "../shell/fakeShell";
import { setShell } from "../shell/shell";
import {
  cancelTransfer,
  claimTransferReport,
  resetTransfersForTests,
  savedBuilds,
  subscribeTransfers,
  transfersSnapshot,
  wasCancelledHere,
  watchTransfers,
  type TransferRecord,
} from "./transfers";

let fake: FakeShell;
let active: TransferRecord[] = [];
let stop: () => void;
let publishes = 0;
let unsubscribe: () => void;

const transfer = (r: Partial<TransferRecord> & { id: string | number }) => fake.emit("daemon-event", { event: "transfer", kind: "download", path: "/tmp/f", bytes: 0, total: 10, done: false, ...r });
const ids = () => transfersSnapshot().map((r) => r.id);

const answerDaemon = (args: Record<string, unknown>) => {
  const op = args.op as { op: string };
  if (op.op === "transfers") return { id: 1, ok: true, data: { active } };
  return { id: 1, ok: true, data: null };
};

beforeAll(() => {
  fake = createFakeShell();
  setShell(fake);
});

beforeEach(async () => {
  fake.handle("daemon", answerDaemon);
  vi.useFakeTimers({ now: 10_000 });
  resetTransfersForTests();
  active = [];
  stop = watchTransfers();
  await vi.advanceTimersByTimeAsync(0);
  publishes = 0;
  unsubscribe = subscribeTransfers(() => publishes++);
  // Start each case outside the throttle window of the start-up synchronisation.
  await vi.advanceTimersByTimeAsync(200);
  publishes = 0;
});

afterEach(() => {
  unsubscribe();
  stop();
  vi.useRealTimers();
});

describe("transfer store", () => {
  it("fifty progress events in one throttle window give one publish with the last values", async () => {
    transfer({ id: "t", bytes: 0 });
    expect(publishes).toBe(1);
    const first = transfersSnapshot();
    for (let i = 1; i <= 50; i++) transfer({ id: "t", bytes: i });
    expect(publishes).toBe(1);
    expect(transfersSnapshot()).toBe(first);
    await vi.advanceTimersByTimeAsync(100);
    expect(publishes).toBe(2);
    expect(transfersSnapshot()[0].bytes).toBe(50);
    expect(transfersSnapshot()).toBe(transfersSnapshot());
  });

  it("a computer clock set back does not hold progress back", async () => {
    transfer({ id: "t", bytes: 1 });
    expect(publishes).toBe(1);
    vi.setSystemTime(Date.now() - 3_600_000);
    transfer({ id: "t", bytes: 2 });
    await vi.advanceTimersByTimeAsync(100);
    expect(publishes).toBe(2);
    expect(transfersSnapshot()[0].bytes).toBe(2);
  });

  it("a finished build download is remembered and lingers 3000 ms", async () => {
    transfer({ id: "b", build: "build-7", to: "/saves/game.zip", done: true, bytes: 10 });
    expect(savedBuilds.get("build-7")).toBe("/saves/game.zip");
    await vi.advanceTimersByTimeAsync(2999);
    expect(ids()).toEqual(["b"]);
    await vi.advanceTimersByTimeAsync(101);
    expect(ids()).toEqual([]);
  });

  it.each([
    { name: "failed backup download", record: { backup: true }, stays: true },
    { name: "failed build download", record: { build: "b1" }, stays: true },
    { name: "failed plain download", record: {}, stays: false },
  ])("$name stays until claimed: $stays", async ({ record, stays }) => {
    transfer({ id: "f", done: true, error: "disk full", ...record });
    await vi.advanceTimersByTimeAsync(3200);
    expect(ids()).toEqual(stays ? ["f"] : []);
    if (!stays) return;
    const r = transfersSnapshot()[0];
    expect(claimTransferReport(r)).toBe(true);
    expect(claimTransferReport(r)).toBe(false);
    await vi.advanceTimersByTimeAsync(100);
    expect(ids()).toEqual([]);
  });

  it("a successful record is claimed once and still lingers", async () => {
    transfer({ id: "s", done: true });
    const r = transfersSnapshot()[0];
    expect([claimTransferReport(r), claimTransferReport(r)]).toEqual([true, false]);
    expect(ids()).toEqual(["s"]);
  });

  it("a failed upload signals the limits", () => {
    const hit = vi.fn();
    const off = onLimitHit(hit);
    transfer({ id: "u", kind: "upload", done: true, error: "storage limit reached" });
    transfer({ id: "d", kind: "download", done: true, error: "x" });
    off();
    expect(hit).toHaveBeenCalledTimes(1);
  });

  it("after a service restart a transfer no longer listed disappears; listed ones are merged", async () => {
    transfer({ id: "gone", bytes: 3 });
    transfer({ id: "kept", bytes: 4, to: "/x" });
    active = [{ id: "kept", kind: "download", bytes: 6, total: 10 }];
    fake.emit("daemon-event", { event: "connected", welcome: {} });
    await vi.advanceTimersByTimeAsync(200);
    expect(transfersSnapshot()).toEqual([expect.objectContaining({ id: "kept", bytes: 6, to: "/x", done: false })]);
  });

  it("events that arrive while the list of active transfers is on its way are not undone by that older list", async () => {
    transfer({ id: "ending", bytes: 3 });
    let answer!: () => void;
    fake.handle("daemon", (args) => {
      const op = args.op as { op: string };
      if (op.op !== "transfers") return { id: 1, ok: true, data: null };
      // The list is taken now, before the events below; it reaches the page after them.
      const listed = [{ id: "ending", kind: "download", bytes: 5, total: 10 }];
      return new Promise((resolve) => (answer = () => resolve({ id: 1, ok: true, data: { active: listed } })));
    });
    fake.emit("daemon-event", { event: "connected", welcome: {} });
    transfer({ id: "ending", bytes: 10, done: true });
    transfer({ id: "started", bytes: 1 });
    answer();
    await vi.advanceTimersByTimeAsync(200);
    expect(transfersSnapshot()).toEqual([
      expect.objectContaining({ id: "ending", bytes: 10, done: true }),
      expect.objectContaining({ id: "started", done: false }),
    ]);
    await vi.advanceTimersByTimeAsync(3000);
    expect(ids()).toEqual(["started"]);
  });

  // The service builds a progress report and sends it outside its lock, so one can reach the page
  // just after the transfer's final event, or after the finished record has left the store.
  it.each([
    ["while the finished record lingers", 1000],
    ["after the finished record has left", 3100],
  ])("a progress report arriving %s does not bring the transfer back as running", async (_when, after) => {
    transfer({ id: "late", bytes: 10, done: true });
    await vi.advanceTimersByTimeAsync(after);
    transfer({ id: "late", bytes: 7 });
    await vi.advanceTimersByTimeAsync(200);
    expect(transfersSnapshot().filter((r) => !r.done)).toEqual([]);
    await vi.advanceTimersByTimeAsync(3000);
    expect(ids()).toEqual([]);
  });

  it("an id that ended and is listed as running after a service restart is followed again", async () => {
    transfer({ id: 7, bytes: 10, done: true });
    active = [{ id: 7, kind: "upload", bytes: 1, total: 10 }];
    fake.emit("daemon-event", { event: "connected", welcome: {} });
    await vi.advanceTimersByTimeAsync(200);
    transfer({ id: 7, kind: "upload", bytes: 4 });
    await vi.advanceTimersByTimeAsync(3200);
    expect(transfersSnapshot()).toEqual([expect.objectContaining({ id: 7, bytes: 4, done: false })]);
  });

  it("a cancellation from this page is told apart from one made elsewhere", async () => {
    await cancelTransfer("mine");
    expect(fake.calls.at(-1)).toEqual({ command: "daemon", args: { op: { op: "cancel", transfer: "mine" } } });
    expect(wasCancelledHere({ id: "mine", error: "cancelled" })).toBe(true);
    expect(wasCancelledHere({ id: "other", error: "cancelled" })).toBe(false);
    expect(wasCancelledHere({ id: "mine", error: "disk full" })).toBe(false);
  });
});
