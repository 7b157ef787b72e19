import { afterEach, describe, expect, it, vi } from "vitest";
import { createFakeShell } from "./fakeShell";
import { setShell, shell, shellEvents, shellOps } from "./shell";

afterEach(() => {
  setShell(null);
  delete document.documentElement.dataset.norvaneShell;
  delete document.documentElement.dataset.norvaneWindowControls;
});

// Plays the desktop shell's relay: answers each call the page posts with `answer`, and can push events.
function installRelay(answer: (command: string, args: Record<string, unknown>) => { ok: boolean; value?: unknown; error?: string }) {
  document.documentElement.dataset.norvaneShell = "1";
  document.documentElement.dataset.norvaneWindowControls = "page";
  const seen: string[] = [];
  const onMessage = (e: MessageEvent) => {
    const m = e.data as { tag?: string; kind?: string; id?: number; command?: string; args?: Record<string, unknown> };
    if (m?.tag !== "norvane-shell" || m.kind !== "call") return;
    seen.push(m.command!);
    window.postMessage({ tag: "norvane-shell", kind: "reply", id: m.id, ...answer(m.command!, m.args!) }, "*");
  };
  window.addEventListener("message", onMessage);
  return {
    seen,
    emit: (event: string, payload: unknown) => window.postMessage({ tag: "norvane-shell", kind: "event", event, payload }, "*"),
    remove: () => window.removeEventListener("message", onMessage),
  };
}

// jsdom's postMessage gives no `source`; the adapter only trusts its own window's messages.
function withSourceWindow() {
  return vi.spyOn(window, "postMessage").mockImplementation((message: unknown) => {
    setTimeout(() => window.dispatchEvent(new MessageEvent("message", { data: message, source: window })), 0);
  });
}

describe("desktop shell adapter", () => {
  it("resolves each call with its own answer and rejects with the plain failure text", async () => {
    const spy = withSourceWindow();
    const relay = installRelay((command, args) =>
      command === "echo" ? { ok: true, value: args } : { ok: false, error: `Command ${command} not found` },
    );
    const s = shell();
    expect(s.inDesktopShell).toBe(true);
    expect(s.drawsOwnWindowControls).toBe(true);
    const [a, b] = await Promise.all([s.invoke("echo", { n: 1 }), s.invoke("echo", { n: 2 })]);
    expect(a).toEqual({ n: 1 });
    expect(b).toEqual({ n: 2 });
    await expect(s.invoke("Daemon")).rejects.toBe("Command Daemon not found");
    relay.remove();
    spy.mockRestore();
  });

  it("hands events to listeners in order and stops after unlisten", async () => {
    const spy = withSourceWindow();
    const relay = installRelay(() => ({ ok: true, value: null }));
    const s = shell();
    const got: unknown[] = [];
    const stop = await s.listen("daemon-event", (p) => got.push(p));
    relay.emit("daemon-event", { event: "connected" });
    relay.emit("daemon-event", { event: "disconnected" });
    await new Promise((r) => setTimeout(r, 5));
    stop();
    relay.emit("daemon-event", { event: "late" });
    await new Promise((r) => setTimeout(r, 5));
    expect(got).toEqual([{ event: "connected" }, { event: "disconnected" }]);
    relay.remove();
    spy.mockRestore();
  });

  it("ignores messages that do not come from its own window", async () => {
    installRelay(() => ({ ok: true, value: null }));
    const s = shell();
    const got: unknown[] = [];
    await s.listen("daemon-event", (p) => got.push(p));
    window.dispatchEvent(
      new MessageEvent("message", { data: { tag: "norvane-shell", kind: "event", event: "daemon-event", payload: 1 }, source: null }),
    );
    expect(got).toEqual([]);
  });

  it("outside the desktop window has no window controls and rejects calls", async () => {
    const s = shell();
    expect(s.inDesktopShell).toBe(false);
    expect(s.windowControls).toBeNull();
    await expect(s.invoke("daemon_status")).rejects.toMatch(/not inside the desktop window/);
    const stop = await s.onFileDrop(() => {});
    expect(typeof stop).toBe("function");
  });
});

describe("fake shell", () => {
  it("records calls, answers through handlers and routes shell operations by name", async () => {
    const fake = createFakeShell();
    fake.handle("daemon_status", () => ({ connected: false }));
    fake.handle(shellOps.isMaximized, () => true);
    setShell(fake);
    expect(await shell().invoke("daemon_status")).toEqual({ connected: false });
    expect(await shell().windowControls!.isMaximized()).toBe(true);
    await expect(shell().invoke("nope")).rejects.toBe("Command nope not found");
    await shell()
      .revealItemInDir("/a/b")
      .catch(() => {});
    expect(fake.calls.map((c) => c.command)).toEqual(["daemon_status", shellOps.isMaximized, "nope", shellOps.reveal]);
    expect(fake.calls[3].args).toEqual({ paths: ["/a/b"] });
  });

  it("delivers emitted events, including the shell's resize and drop events", async () => {
    const fake = createFakeShell();
    let resized = 0;
    const drops: unknown[] = [];
    await fake.windowControls!.onResized(() => resized++);
    await fake.onFileDrop((e) => drops.push(e));
    fake.emit(shellEvents.resized, {});
    fake.emit(shellEvents.fileDrop, { type: "drop", paths: ["/x"], position: { x: 4, y: 6 } });
    expect(resized).toBe(1);
    expect(drops).toEqual([{ type: "drop", paths: ["/x"], position: { x: 4, y: 6 } }]);
  });
});
