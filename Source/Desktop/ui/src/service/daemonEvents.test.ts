import { beforeAll, expect, it } from "vitest";
import { createFakeShell, type FakeShell } from "../shell/fakeShell";
import { setShell } from "../shell/shell";
import { onDaemonEvent } from "./daemonEvents";

let fake: FakeShell;
beforeAll(() => {
  fake = createFakeShell();
  setShell(fake);
});

it("calls the named handlers, then the '*' ones; unsubscribing during a dispatch stops no other handler", async () => {
  const seen: string[] = [];
  const offA = onDaemonEvent("transfer", () => {
    seen.push("a");
    offA();
    offB();
  });
  const offB = onDaemonEvent("transfer", () => seen.push("b"));
  const offAll = onDaemonEvent("*", (e) => seen.push(`*${e.event}`));
  await Promise.resolve();
  expect(fake.listenerCount("daemon-event")).toBe(1);
  fake.emit("daemon-event", { event: "transfer", id: 1 });
  fake.emit("daemon-event", { event: "transfer", id: 2 });
  fake.emit("daemon-event", { event: "notice", message: "m" });
  offAll();
  fake.emit("daemon-event", { event: "notice" });
  expect(seen).toEqual(["a", "b", "*transfer", "*transfer", "*notice"]);
  onDaemonEvent("server", () => {});
  expect(fake.listenerCount("daemon-event")).toBe(1);
});
