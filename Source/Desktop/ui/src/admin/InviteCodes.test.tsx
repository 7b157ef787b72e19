import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ServerApi } from "../service/serverApi";

vi.mock("../shell/shell", () => ({ shell: () => ({ writeClipboardText: async () => {} }) }));

const { InviteCodes } = await import("./InviteCodes");
const { allNotices, clearNotice, visibleNotices } = await import("../service/notices");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// Reads answer at once; making a new code waits until the test answers it.
const made: { path: string; answer(value: unknown): void; fail(reason: unknown): void }[] = [];
const api = Object.assign(
  (method: string, path: string) =>
    method === "GET" ? Promise.resolve({ permanent: "ABCDEFGHJKLM" }) : new Promise((resolve, reject) => made.push({ path, answer: resolve, fail: reject })),
  { job: async () => ({}), follow: async () => ({}), withBytes: async () => ({}) },
) as unknown as ServerApi;

let host: HTMLDivElement;
let root: Root;

beforeEach(async () => {
  made.length = 0;
  for (const n of allNotices()) clearNotice(n.key);
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () => root.render(<InviteCodes project={{ id: "p1", name: "Game" }} api={api} />));
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

const buttons = (text: string) => [...host.querySelectorAll("button")].filter((b) => b.textContent === text);

describe("making a new invite code", () => {
  it.each([
    { press: "Replace", path: "/api/admin/projects/p1/invites/permanent" },
    { press: "Make New Code", path: "/api/admin/projects/p1/invites/temporary" },
  ])("a second press of $press while the first runs makes no second code", async ({ press, path }) => {
    act(() => buttons(press)[0].click());
    act(() => buttons(press)[0].click());
    expect(made.map((m) => m.path)).toEqual([path]);
    await act(async () => made[0].answer({ code: "NEWCODE12345" }));
    expect(host.textContent).toContain("NEWC-ODE1-2345");
  });
});

describe("a new code that fails", () => {
  it.each([
    { name: "while the codes are shown is told under them", press: "Replace", leave: false, row: "The server is busy.", told: [] },
    { name: "after the box was folded is told as a notice", press: "Replace", leave: true, row: null, told: ["Replacing the lasting code of Game failed: The server is busy."] },
    { name: "after the box was folded is told as a notice (one-time code)", press: "Make New Code", leave: true, row: null, told: ["Making a new one-time code for Game failed: The server is busy."] },
  ])("$name", async ({ press, leave, row, told }) => {
    act(() => buttons(press)[0].click());
    if (leave) act(() => root.render(<></>));
    await act(async () => made[0].fail({ message: "The server is busy." }));
    expect(host.querySelector(".bl-err")?.textContent ?? null).toBe(row);
    expect(visibleNotices().map((n) => [n.level, n.text, n.dismissable])).toEqual(told.map((t) => ["error", t, true]));
  });
});
