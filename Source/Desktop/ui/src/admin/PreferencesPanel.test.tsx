import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FooterSlot } from "../ui/FooterButtons";

// Every server request waits until the test answers it.
interface Pending {
  what: string;
  body: unknown;
  answer(value: unknown): void;
}
const pending = vi.hoisted(() => [] as Pending[]);
vi.mock("../service/useApi", () => {
  const api = (method: string, path: string, body?: unknown) =>
    new Promise((resolve) => pending.push({ what: `${method} ${path}`, body, answer: resolve }));
  return { useApi: () => api };
});
vi.mock("../state/SessionProvider", () => ({ useSession: () => ({ refresh: () => {} }) }));

const { PreferencesPanel } = await import("./PreferencesPanel");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let slot: HTMLDivElement;
let root: Root;

async function answer(what: string, value: unknown) {
  const index = pending.findIndex((p) => p.what === what);
  expect(index, `a request ${what}`).toBeGreaterThanOrEqual(0);
  const [p] = pending.splice(index, 1);
  await act(async () => p.answer(value));
  return p.body;
}
function type(id: string, text: string) {
  const field = host.querySelector<HTMLInputElement>(`#${id}`)!;
  const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  act(() => {
    set.call(field, text);
    field.dispatchEvent(new Event("input", { bubbles: true }));
  });
}
const field = (id: string) => host.querySelector<HTMLInputElement>(`#${id}`)!.value;

beforeEach(() => {
  pending.length = 0;
  host = document.createElement("div");
  slot = document.createElement("div");
  document.body.append(host, slot);
  root = createRoot(host);
  act(() =>
    root.render(
      <FooterSlot.Provider value={slot}>
        <PreferencesPanel query="" />
      </FooterSlot.Provider>,
    ),
  );
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  slot.remove();
});

describe("saving the preferences", () => {
  it("an edit made while a save runs is kept, still marked as changed, after the save answers", async () => {
    await answer("GET /api/preferences", { name: "Studio", onlineWindowSeconds: 120 });
    type("pref-onlineWindowSeconds", "300");
    act(() => slot.querySelector("button")!.click());
    type("pref-name", "Studio North");
    const body = await answer("PUT /api/preferences", { name: "Studio", onlineWindowSeconds: 300 });
    expect(body).toEqual({ onlineWindowSeconds: 300 });
    expect([field("pref-name"), field("pref-onlineWindowSeconds")]).toEqual(["Studio North", "300"]);
    expect(slot.querySelector("button")!.textContent).toBe("Save Preferences *");
  });
});
