import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { mountWithFooter, unmount, type Mounted } from "../testing/mount";

// Every server request waits until the test answers it, so answers can come in any order.
const { pending, answer, api } = await vi.hoisted(async () => (await import("../testing/heldAnswers")).heldAnswers());

vi.mock("../service/useApi", () => ({ useApi: () => api }));
vi.mock("../service/daemon", () => ({ daemonOp: () => new Promise(() => {}) }));
vi.mock("../shell/shell", () => ({ shell: () => ({}) }));
vi.mock("../state/SessionProvider", () => ({ useSession: () => ({ server: "https://studio:7443" }) }));
vi.mock("../state/LimitsProvider", () => ({ useLimits: () => ({ limits: null }), limitRefusal: () => null }));

const { BackupsPanel } = await import("./BackupsPanel");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let mounted: Mounted;
let host: HTMLDivElement;

const backupsAnswer = (...names: string[]) => ({ backups: names.map((name) => ({ name, projectName: "Game" })) });
const shownBackups = () => [...host.querySelectorAll(".admin-backup-name")].map((e) => e.firstChild?.textContent);
const button = (text: string) => [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === text)!;

beforeEach(() => {
  pending.length = 0;
  ({ host } = mounted = mountWithFooter(<BackupsPanel />));
});

afterEach(() => unmount(mounted));

describe("reading the backups again", () => {
  it("a deleted backup stays gone when a refresh begun before the deletion answers after the read that followed it", async () => {
    await answer("GET /api/admin/backups", backupsAnswer("Game-1", "Game-2"));
    act(() => button("Refresh").click());
    act(() => host.querySelector<HTMLElement>(".admin-backup-name")!.click());
    act(() => button("Delete…").click());
    const field = document.querySelector<HTMLInputElement>('[aria-label="Type the backup name"]')!;
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    act(() => {
      set.call(field, "Game-1");
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    act(() => button("Delete for good").click());
    await answer("DELETE /api/admin/backups/Game-1", {});
    await answer("GET /api/admin/backups", backupsAnswer("Game-2"), "last");
    expect(shownBackups()).toEqual(["Game-2"]);
    await answer("GET /api/admin/backups", backupsAnswer("Game-1", "Game-2"));
    expect(shownBackups()).toEqual(["Game-2"]);
  });
});
