import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { typeInto } from "../testing/typeInto";

// Every service op waits until the test answers it.
interface Pending {
  op: Record<string, unknown>;
  answer(value: unknown): void;
  fail(reason: unknown): void;
}
const pending = vi.hoisted(() => [] as Pending[]);
vi.mock("../service/daemon", () => ({
  daemonOp: (op: Record<string, unknown>) => new Promise((resolve, reject) => pending.push({ op, answer: resolve, fail: reject })),
}));

const { SignInDialog } = await import("./SignInDialog");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
let mounted: boolean;
const signedIn: unknown[] = [];

function type(label: string, text: string) {
  const field = document.querySelector<HTMLInputElement>(`[aria-label="${label}"]`)!;
  typeInto(field, text);
}
const press = (text: string) => act(() => [...document.querySelectorAll("button")].find((b) => b.textContent === text)!.click());
const close = () => {
  act(() => root.unmount());
  mounted = false;
};
function take(op: string) {
  const index = pending.findIndex((p) => p.op.op === op);
  expect(index, `an op ${op}`).toBeGreaterThanOrEqual(0);
  return pending.splice(index, 1)[0];
}
async function answer(op: string, value: unknown) {
  const p = take(op);
  await act(async () => p.answer(value));
}
async function refuse(op: string, reason: unknown) {
  const p = take(op);
  await act(async () => p.fail(reason));
  return p.op;
}
const sentOps = () => pending.map((p) => p.op.op);

beforeEach(() => {
  pending.length = 0;
  signedIn.length = 0;
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  mounted = true;
  act(() => root.render(<SignInDialog initialHost="" initialHandle="" onSignedIn={(r) => signedIn.push(r)} onClose={close} />));
  type("Server (host:port)", "studio:7443");
  type("@username", "@ana");
  type("Password", "secret");
});

afterEach(() => {
  if (mounted) act(() => root.unmount());
  host.remove();
});

const trusted = { origin: "https://studio:7443", trust: "trusted", info: {} };
const unknown = { origin: "https://studio:7443", trust: "unknown", fingerprint: "AA:BB", subject: "studio", notBefore: "a", notAfter: "b" };

describe("closing the dialog while a step runs", () => {
  it("a probe answering after the dialog closed signs in nowhere", async () => {
    press("Sign In");
    close();
    await answer("probe", trusted);
    expect(sentOps()).toEqual([]);
    expect(signedIn).toEqual([]);
  });

  it("a trust answering after the dialog closed probes and signs in no more", async () => {
    press("Sign In");
    await answer("probe", unknown);
    press("Trust and connect");
    close();
    await answer("trust", {});
    expect(sentOps()).toEqual([]);
    expect(signedIn).toEqual([]);
  });

  it("a sign-in already sent that succeeds after the dialog closed is still reported", async () => {
    press("Sign In");
    await answer("probe", trusted);
    close();
    await answer("login", {});
    expect(signedIn).toEqual([{ setUp: false, origin: "https://studio:7443" }]);
  });
});

describe("a sign-in that worked", () => {
  it("leaves no password in the form", async () => {
    press("Sign In");
    await answer("probe", trusted);
    await answer("login", {});
    expect(signedIn).toHaveLength(1);
    expect(document.querySelector<HTMLInputElement>('[aria-label="Password"]')!.value).toBe("");
  });
});

describe("editing the server while a probe runs", () => {
  it("the trust decision goes on with the server it was made for", async () => {
    press("Sign In");
    type("Server (host:port)", "other:7443");
    await answer("probe", unknown);
    press("Trust and connect");
    await answer("trust", {});
    expect(pending.map((p) => [p.op.op, p.op.server])).toEqual([["probe", "studio:7443"]]);
  });
});

describe("the passwords typed", () => {
  const shownError = () => document.querySelector(".connection-card-error")?.textContent;

  it("stay out of the page's markup after a refused and after an accepted sign-in, and are still sent", async () => {
    press("Sign In");
    await answer("probe", trusted);
    expect((await refuse("login", { code: "bad-credentials", message: "Wrong handle or password." })).password).toBe("secret");
    expect(shownError()).toBe("Wrong handle or password.");
    expect(document.body.innerHTML).not.toContain("secret");
    press("Sign In");
    await answer("probe", trusted);
    expect(take("login").op.password).toBe("secret");
    expect(document.body.innerHTML).not.toContain("secret");
  });

  it("are still sent when the sign-in goes on after a device choice, and kept when the step is cancelled", async () => {
    press("Sign In");
    await answer("probe", trusted);
    await refuse("login", { code: "device-limit", devices: [{ id: "d1", name: "Laptop", locksHeld: 0 }] });
    act(() => document.querySelector<HTMLButtonElement>('[aria-label="Close"]')!.click());
    expect(document.querySelector<HTMLInputElement>('[aria-label="Password"]')!.value).toBe("secret");
    press("Sign In");
    await answer("probe", trusted);
    await refuse("login", { code: "device-limit", devices: [{ id: "d1", name: "Laptop", locksHeld: 0 }] });
    act(() => document.querySelector<HTMLButtonElement>('[aria-label="Sign out Laptop and continue"]')!.click());
    expect(take("login").op).toMatchObject({ password: "secret", replaceDevice: "d1" });
  });

  it("of a first-admin setup stay out of the markup after a refused and an accepted setup", async () => {
    press("Sign In");
    await answer("probe", { origin: "https://studio:7443", trust: "trusted", info: { needsSetup: true } });
    type("Setup code", "ABCD");
    type("Your handle", "@ana");
    type("Password", "first-secret");
    type("Password again", "first-secret");
    press("Set up and sign in");
    expect((await refuse("setup", { code: "bad-setup-code", message: "bad code" })).password).toBe("first-secret");
    expect(shownError()).toBe("That setup code isn't right. Check the code in the server's log.");
    expect(document.body.innerHTML).not.toContain("first-secret");
    press("Set up and sign in");
    await answer("setup", {});
    expect(signedIn).toEqual([{ setUp: true, origin: "https://studio:7443" }]);
    expect(document.body.innerHTML).not.toContain("first-secret");
  });
});

describe("cancelling a trust step while its decision is sent", () => {
  const changed = { ...unknown, trust: "changed", fingerprint: "NE:W0", expected: "OL:D0" };
  it.each([
    ["a new certificate", unknown, ["Trust and connect"], "Cancel"],
    ["a changed identity", changed, ["Trust the new certificate…", "Yes, trust NE:W0"], "Close"],
  ])("%s: the sign-in goes no further, and the typed password is not sent", async (_name, probed, accept, cancel) => {
    press("Sign In");
    await answer("probe", probed);
    for (const label of accept) press(label);
    press(cancel);
    await answer("trust", {});
    expect(sentOps()).toEqual([]);
    expect(signedIn).toEqual([]);
    // The form is back, ready for a new attempt with the entries kept.
    expect(document.querySelector(".app-modal-footer .nrv-btn--primary")?.textContent).toBe("Sign In");
    expect(document.querySelector<HTMLInputElement>('[aria-label="Password"]')!.value).toBe("secret");
  });
});

describe("a throttled sign-in", () => {
  afterEach(() => vi.useRealTimers());
  const label = () => document.querySelector(".app-modal-footer .nrv-btn--primary")?.textContent;

  it.each([
    ["the computer's clock is set back", -3_600_000],
    ["the clock keeps its time", 0],
  ])("blocks the form for the 30 seconds counted down when %s", async (_name, shift) => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
    press("Sign In");
    await answer("probe", trusted);
    await refuse("login", { code: "throttled", message: "Too many attempts." });
    expect(label()).toBe("Sign In · 30s");
    vi.setSystemTime(Date.now() + shift);
    act(() => void vi.advanceTimersByTime(1000));
    expect(label()).toBe("Sign In · 29s");
    act(() => void vi.advanceTimersByTime(29_000));
    expect(label()).toBe("Sign In");
    press("Sign In");
    expect(sentOps()).toEqual(["probe"]);
  });
});
