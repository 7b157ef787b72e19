import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { allNotices, clearNotice, setNotice, visibleNotices } from "../service/notices";
import { setSessionServer } from "../service/sessionServer";
import type { Held } from "../testing/heldAnswers";
import { typeInto } from "../testing/typeInto";

// Every server request waits until the test answers it.
const { pending, held, answer } = await vi.hoisted(async () => (await import("../testing/heldAnswers")).heldAnswers());
vi.mock("../service/useApi", () => {
  const api = Object.assign((method: string, path: string, body?: unknown) => held(`${method} ${path}`, { body }), {
    withBytes: (method: string, path: string, base64: string) => held(`${method} ${path}`, { body: base64 }),
  });
  const command = (argv: string[], options?: { env?: Record<string, string> }) => held(argv.join(" "), { body: options?.env });
  return { useApi: () => api, useCommand: () => command };
});
// The session the dialog sees; a test may turn it to another server.
const studio = vi.hoisted(() => ({
  signedIn: true,
  server: "https://studio:7443",
  handle: "@ana",
  account: { handle: "@ana", displayName: "Ana", statusLine: "", timezone: "UTC", hasAvatar: false } as Record<string, unknown> | null,
  refresh: () => {},
}));
const session = vi.hoisted(() => ({ value: studio }));
vi.mock("../state/SessionProvider", () => ({ useSession: () => session.value }));
// A chosen file's picture is named after the file; a file named "slow…" is read until the test answers
// "picture slow…" (with the picture, or a failure).
vi.mock("./squarePicture", () => ({
  squarePicture: async (file: File) =>
    file.name.startsWith("slow") ? held(`picture ${file.name}`) : `data:image/png;base64,${file.name}`,
  base64Of: (url: string) => url.slice(url.indexOf(",") + 1),
}));

const { AccountDialog } = await import("./AccountDialog");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;

async function choosePicture(name: string) {
  const chooser = document.querySelector<HTMLInputElement>('[aria-label="Picture file"]')!;
  Object.defineProperty(chooser, "files", { configurable: true, value: [new File(["x"], name, { type: "image/png" })] });
  await act(async () => void chooser.dispatchEvent(new Event("change", { bubbles: true })));
}
const button = (text: string) => [...document.querySelectorAll("button")].find((b) => b.textContent === text)!;

beforeEach(() => {
  pending.length = 0;
  session.value = studio;
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  act(() => root.render(<AccountDialog onClose={() => {}} />));
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  setSessionServer(undefined);
  for (const n of allNotices()) clearNotice(n.key);
});

describe("saving the account", () => {
  it("a picture chosen while a save runs is kept for the next save", async () => {
    await choosePicture("first");
    act(() => button("Save Changes").click());
    await choosePicture("second");
    await answer("PATCH /api/account", {});
    expect(await answer("PUT /api/account/avatar", {})).toBe("first");
    expect(document.querySelector<HTMLImageElement>(".account-avatar-preview")!.getAttribute("src")).toBe("data:image/png;base64,second");
    act(() => button("Save Changes").click());
    await answer("PATCH /api/account", {});
    expect(await answer("PUT /api/account/avatar", {})).toBe("second");
  });

  it("a save that answers after the name was edited again does not say Saved", async () => {
    act(() => button("Save Changes").click());
    const field = document.querySelector<HTMLInputElement>('input[maxlength="64"]')!;
    typeInto(field, "Ana B");
    expect(await answer("PATCH /api/account", {})).toEqual({ displayName: "Ana", statusLine: "", timezone: "UTC" });
    expect(document.querySelector(".account-saved-note")).toBeNull();
    act(() => button("Save Changes").click());
    expect(await answer("PATCH /api/account", {})).toEqual({ displayName: "Ana B", statusLine: "", timezone: "UTC" });
    expect(document.querySelector(".account-saved-note")?.textContent).toBe("Saved");
  });
});

describe("a save that fails after the dialog was closed", () => {
  // Only the page's notices are left to tell it, unless they already do; after a turn to another server they name its host.
  it.each([
    { name: "is told as a page-wide notice", failure: { message: "The name is too long." }, turn: false, told: ["Saving the account failed: The name is too long."] },
    { name: "already shown page-wide is not told again", failure: { message: "The server can't be reached.", general: true }, turn: false, told: [] },
    { name: "after a turn to another server names its host", failure: { message: "The name is too long." }, turn: true, told: ["Saving the account on studio:7443 failed: The name is too long."] },
  ])("$name", async ({ failure, turn, told }) => {
    setSessionServer("https://studio:7443");
    act(() => button("Save Changes").click());
    act(() => root.render(<></>));
    if (turn) setSessionServer("https://other:7443");
    const sent = pending.splice(pending.findIndex((p) => p.what === "PATCH /api/account"), 1)[0];
    await act(async () => sent.fail(failure));
    expect(visibleNotices().map((n) => [n.level, n.text, n.dismissable])).toEqual(told.map((text) => ["error", text, true]));
  });
});

describe("choosing a picture", () => {
  it.each([
    { name: "read", settle: (p: Held) => p.answer("data:image/png;base64,slow") },
    { name: "refused", settle: (p: Held) => p.fail({ message: "That image could not be read." }) },
  ])("a file chosen earlier whose picture is $name after a later file's changes nothing", async ({ settle }) => {
    await choosePicture("slow");
    await choosePicture("later");
    await act(async () => settle(pending.splice(pending.findIndex((p) => p.what === "picture slow"), 1)[0]));
    expect(document.querySelector<HTMLImageElement>(".account-avatar-preview")!.getAttribute("src")).toBe("data:image/png;base64,later");
    expect(document.querySelector(".account-error")).toBeNull();
    act(() => button("Save Changes").click());
    await answer("PATCH /api/account", {});
    expect(await answer("PUT /api/account/avatar", {})).toBe("later");
  });
});

describe("changing the password", () => {
  const type = (label: string, value: string) =>
    typeInto(document.querySelector<HTMLInputElement>(`[aria-label="${label}"]`)!, value);
  const passwordDialog = () => [...document.querySelectorAll(".app-modal-title")].some((t) => t.textContent === "Change Password");

  it("keeps the passwords out of the page's markup, also after a refused change", async () => {
    act(() => button("Change Password…").click());
    type("Current password", "old-secret");
    type("New password", "new-secret");
    type("Confirm new password", "new-secret");
    act(() => button("Change Password").click());
    const sent = pending.splice(pending.findIndex((p) => p.what === "password -- @ana"), 1)[0];
    expect(sent.body).toEqual({ NORVANE_CURRENT_PASSWORD: "old-secret", NORVANE_NEW_PASSWORD: "new-secret" });
    await act(async () => sent.fail({ message: "The current password is wrong." }));
    expect(document.querySelector(".connection-card-error")?.textContent).toBe("The current password is wrong.");
    expect(document.body.innerHTML).not.toMatch(/old-secret|new-secret/);
  });

  it("a change that answers after its dialog was closed leaves the dialog opened again in its place open", async () => {
    act(() => button("Change Password…").click());
    type("Current password", "old-1");
    type("New password", "new-1");
    type("Confirm new password", "new-1");
    act(() => button("Change Password").click());
    // Closed while the command runs, then opened again to type in.
    act(() => document.querySelector<HTMLButtonElement>(".change-password-dialog .app-modal-close")!.click());
    expect(passwordDialog()).toBe(false);
    act(() => button("Change Password…").click());
    type("Current password", "typing");
    expect(await answer("password -- @ana", {})).toEqual({ NORVANE_CURRENT_PASSWORD: "old-1", NORVANE_NEW_PASSWORD: "new-1" });
    expect(passwordDialog()).toBe(true);
    expect(document.querySelector<HTMLInputElement>('[aria-label="Current password"]')!.value).toBe("typing");
  });

  // Once the dialog is closed, only the page's notices can tell that the password was not changed.
  it.each([
    { name: "is told as a page-wide notice", meanwhile: (): void => {}, failure: { message: "The current password is wrong." }, told: ["Changing the password failed: The current password is wrong."] },
    { name: "already shown page-wide is not told again", meanwhile: (): void => {}, failure: { message: "The server can't be reached.", general: true }, told: [] },
    { name: "after a turn to another server names its host", meanwhile: (): void => setSessionServer("https://other:7443"), failure: { message: "The current password is wrong." }, told: ["Changing the password on studio:7443 failed: The current password is wrong."] },
    { name: "while the service connection is lost is not told again", meanwhile: (): void => setNotice("daemon", { level: "error", text: "Reconnecting…" }), failure: { message: "the Norvane daemon closed the connection" }, told: [] },
  ])("a change that fails after its dialog was closed $name", async ({ meanwhile, failure, told }) => {
    setSessionServer("https://studio:7443");
    act(() => button("Change Password…").click());
    type("Current password", "old-1");
    type("New password", "new-1");
    type("Confirm new password", "new-1");
    act(() => button("Change Password").click());
    act(() => void document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(passwordDialog()).toBe(false);
    meanwhile();
    const sent = pending.splice(pending.findIndex((p) => p.what === "password -- @ana"), 1)[0];
    await act(async () => sent.fail(failure));
    expect(visibleNotices().filter((n) => n.key !== "daemon").map((n) => [n.level, n.text, n.dismissable])).toEqual(told.map((text) => ["error", text, true]));
  });
});

describe("turning to another account", () => {
  it.each([
    { name: "another server", server: "https://other:7443", handle: "@ana" },
    { name: "another person on the same server", server: "https://studio:7443", handle: "@bo" },
  ])("$name: shows and saves the profile of the new account, not the one read before", async ({ server, handle }) => {
    const other = { ...studio, server, handle, account: null };
    session.value = other;
    act(() => root.render(<AccountDialog onClose={() => {}} />));
    session.value = { ...other, account: { handle, displayName: "Ana at Other", statusLine: "Lighting", timezone: "Europe/Berlin" } };
    act(() => root.render(<AccountDialog onClose={() => {}} />));
    expect(document.querySelector<HTMLInputElement>('input[maxlength="64"]')!.value).toBe("Ana at Other");
    act(() => button("Save Changes").click());
    expect(await answer("PATCH /api/account", {})).toEqual({ displayName: "Ana at Other", statusLine: "Lighting", timezone: "Europe/Berlin" });
  });
});
