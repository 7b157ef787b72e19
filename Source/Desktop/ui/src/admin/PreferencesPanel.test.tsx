import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { mountWithFooter, unmount, type Mounted } from "../testing/mount";
import { FooterSlot } from "../ui/FooterButtons";
import { typeInto } from "../testing/typeInto";
import { allNotices, clearNotice, visibleNotices } from "../service/notices";

// Every server request waits until the test answers it.
const { pending, answer, api } = await vi.hoisted(async () => (await import("../testing/heldAnswers")).heldAnswers());
vi.mock("../service/useApi", () => ({ useApi: () => api }));
vi.mock("../state/SessionProvider", () => ({ useSession: () => ({ refresh: () => {} }) }));

const { PreferencesPanel } = await import("./PreferencesPanel");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let mounted: Mounted;
let host: HTMLDivElement;
let slot: HTMLDivElement;
function type(id: string, text: string) {
  const field = host.querySelector<HTMLInputElement>(`#${id}`)!;
  typeInto(field, text);
}
const field = (id: string) => host.querySelector<HTMLInputElement>(`#${id}`)!.value;

beforeEach(() => {
  pending.length = 0;
  ({ host, slot } = mounted = mountWithFooter(<PreferencesPanel query="" />));
});

afterEach(() => {
  if (mounted.host.isConnected) unmount(mounted);
  for (const n of allNotices()) clearNotice(n.key);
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

describe("a refusal of one preference", () => {
  it("is shown when a search hides the refused field", async () => {
    await answer("GET /api/preferences", { name: "Studio", inviteCodesEnabled: false });
    type("pref-name", "Studio\u200bNorth");
    act(() =>
      mounted.root.render(
        <FooterSlot.Provider value={slot}>
          <PreferencesPanel query="invite" />
        </FooterSlot.Provider>,
      ),
    );
    act(() => host.querySelector<HTMLInputElement>("#pref-inviteCodesEnabled")!.click());
    act(() => slot.querySelector("button")!.click());
    const refusal = { message: "name must not hold invisible characters", code: "bad-preference", body: { key: "name" } };
    const index = pending.findIndex((p) => p.what === "PUT /api/preferences");
    const [put] = pending.splice(index, 1);
    expect(put.body).toEqual({ name: "Studio\u200bNorth", inviteCodesEnabled: true });
    await act(async () => put.fail(refusal));
    expect(host.querySelector(".bl-err--block")?.textContent).toBe("Name must not hold invisible characters.");
  });

  it("is shown above the sections while the refused field's section is folded, and under the field once unfolded", async () => {
    await answer("GET /api/preferences", { name: "Studio" });
    type("pref-name", "Studio\u200bNorth");
    const serverHead = () => host.querySelector<HTMLButtonElement>('section[aria-label="Server"] .bl-panel-head')!;
    act(() => serverHead().click());
    try {
      act(() => slot.querySelector("button")!.click());
      const [put] = pending.splice(
        pending.findIndex((p) => p.what === "PUT /api/preferences"),
        1,
      );
      await act(async () => put.fail({ message: "name must not hold invisible characters", code: "bad-preference", body: { key: "name" } }));
      expect(host.querySelector(".bl-err--block")?.textContent).toBe("Name must not hold invisible characters.");
      act(() => serverHead().click());
      expect(host.querySelector(".bl-err--block")).toBeNull();
      expect(host.querySelector(".bl-rowgroup .bl-err")?.textContent).toBe("Must not hold invisible characters.");
    } finally {
      window.localStorage.removeItem("nrv-admin-closed");
    }
  });
});

describe("a save that fails after the editor was left", () => {
  // The editor is left (another category chosen) while its save runs: it can't show the failure any more.
  it.each([
    { name: "a general refusal", refusal: { message: "The server is read-only now." }, told: "Saving the preferences failed: The server is read-only now." },
    {
      name: "a refusal of one preference",
      refusal: { message: "onlineWindowSeconds must be at most 600 on this plan", code: "bad-preference", body: { key: "onlineWindowSeconds" } },
      told: "Saving the preferences failed: OnlineWindowSeconds must be at most 600 on this plan.",
    },
    { name: "a refusal the page already shows", refusal: { message: "The service can't be reached.", general: true }, told: null },
  ])("is told once as a notice: $name", async ({ refusal, told }) => {
    await answer("GET /api/preferences", { name: "Studio", onlineWindowSeconds: 120 });
    type("pref-onlineWindowSeconds", "300");
    act(() => slot.querySelector("button")!.click());
    const [put] = pending.splice(
      pending.findIndex((p) => p.what === "PUT /api/preferences"),
      1,
    );
    unmount(mounted);
    await act(async () => put.fail(refusal));
    expect(visibleNotices().map((n) => [n.level, n.text, n.dismissable])).toEqual(told === null ? [] : [["error", told, true]]);
  });

  it("is not told as a notice while the editor still shows it", async () => {
    await answer("GET /api/preferences", { name: "Studio", onlineWindowSeconds: 120 });
    type("pref-onlineWindowSeconds", "300");
    act(() => slot.querySelector("button")!.click());
    const [put] = pending.splice(
      pending.findIndex((p) => p.what === "PUT /api/preferences"),
      1,
    );
    await act(async () => put.fail({ message: "The server is read-only now." }));
    expect(host.querySelector(".bl-err--block")?.textContent).toBe("The server is read-only now.");
    expect(visibleNotices()).toEqual([]);
  });
});
