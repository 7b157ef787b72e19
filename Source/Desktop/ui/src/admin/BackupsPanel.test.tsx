import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { mountWithFooter, unmount, type Mounted } from "../testing/mount";
import { typeInto } from "../testing/typeInto";
import { allNotices, clearNotice, visibleNotices } from "../service/notices";

// Every server request waits until the test answers it, so answers can come in any order.
const { pending, held, answer, api } = await vi.hoisted(async () => (await import("../testing/heldAnswers")).heldAnswers());
const limitsRead = vi.hoisted(() => ({ count: 0 }));
// The changes the panel told the administration side bar of.
const changesTold = vi.hoisted(() => ({ count: 0 }));
// The service's transfers as the shared store gives them to the panel.
const store = vi.hoisted(() => ({ transfers: [] as import("../state/transfers").TransferRecord[] }));

vi.mock("../service/useApi", () => ({ useApi: () => api }));
vi.mock("../service/daemon", () => ({ daemonOp: () => new Promise(() => {}) }));
vi.mock("../shell/shell", () => ({ shell: () => ({}) }));
vi.mock("../state/SessionProvider", () => ({ useSession: () => ({ server: "https://studio:7443" }) }));
vi.mock("../state/LimitsProvider", () => {
  const refreshLimits = () => void limitsRead.count++;
  return { useLimits: () => ({ limits: null, refreshLimits }), limitRefusal: () => null };
});

vi.mock("../state/transfers", async (original) => ({
  ...(await original<typeof import("../state/transfers")>()),
  useTransfers: () => store.transfers,
}));

const { BackupsPanel } = await import("./BackupsPanel");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let mounted: Mounted;
let host: HTMLDivElement;

const backupsAnswer = (...names: string[]) => ({ backups: names.map((name) => ({ name, projectName: "Game" })) });
const shownBackups = () => [...host.querySelectorAll(".admin-backup-name")].map((e) => e.firstChild?.textContent);
const button = (text: string) => [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === text)!;

beforeEach(() => {
  pending.length = 0;
  store.transfers = [];
  ({ host } = mounted = mountWithFooter(<BackupsPanel onChanged={() => void changesTold.count++} />));
});

afterEach(() => {
  if (mounted.host.isConnected) unmount(mounted);
  for (const n of allNotices()) clearNotice(n.key);
});

describe("reading the backups again", () => {
  it("a deleted backup stays gone when a refresh begun before the deletion answers after the read that followed it", async () => {
    await answer("GET /api/admin/backups", backupsAnswer("Game-1", "Game-2"));
    act(() => button("Refresh").click());
    act(() => host.querySelector<HTMLElement>(".admin-backup-name")!.click());
    act(() => button("Delete…").click());
    const field = document.querySelector<HTMLInputElement>('[aria-label="Type the backup name"]')!;
    typeInto(field, "Game-1");
    act(() => button("Delete for good").click());
    await answer("DELETE /api/admin/backups/Game-1", {});
    await answer("GET /api/admin/backups", backupsAnswer("Game-2"), "last");
    expect(shownBackups()).toEqual(["Game-2"]);
    await answer("GET /api/admin/backups", backupsAnswer("Game-1", "Game-2"));
    expect(shownBackups()).toEqual(["Game-2"]);
  });
});

describe("restoring a backup", () => {
  it("reads the projects and the limits again, so the new project can be backed up at once, and the side bar counts it", async () => {
    const job = api.job;
    api.job = ((method: string, path: string, body?: unknown) => held(`job ${method} ${path}`, { body })) as typeof api.job;
    try {
      await answer("GET /api/admin/backups", backupsAnswer("Game-1"));
      await answer("GET /api/admin/projects", { projects: [{ id: "p1", name: "Game" }] });
      act(() => host.querySelector<HTMLElement>(".admin-backup-name")!.click());
      act(() => button("Restore…").click());
      act(() => button("Restore").click());
      const before = limitsRead.count;
      const told = changesTold.count;
      await answer("job POST /api/admin/backups/Game-1/restore", { project: { id: "p2", name: "Game (restored)" } });
      await answer("GET /api/admin/projects", { projects: [{ id: "p1", name: "Game" }, { id: "p2", name: "Game (restored)" }] });
      const box = host.querySelector<HTMLSelectElement>('[aria-label="Project to back up"]')!;
      expect([...box.options].map((o) => o.textContent)).toEqual(["Game", "Game (restored)"]);
      expect(box.value).toBe("p1");
      expect(limitsRead.count).toBeGreaterThan(before);
      expect(changesTold.count).toBe(told + 1);
    } finally {
      api.job = job;
    }
  });
  it("a restore begun before the panel was opened and followed to its end reads the projects and limits again and tells the side bar", async () => {
    const follow = api.follow;
    api.follow = ((id: unknown) => held(`follow ${String(id)}`)) as typeof api.follow;
    try {
      await answer("GET /api/admin/backups", backupsAnswer("Game-1"));
      await answer("GET /api/admin/projects", { projects: [{ id: "p1", name: "Game" }] });
      await answer("GET /api/jobs", { jobs: [{ id: "j1", kind: "backup.restore", target: "Game-1", state: "running" }] });
      const [limits, told] = [limitsRead.count, changesTold.count];
      await answer("follow j1", { project: { id: "p2", name: "Game (restored)" } });
      await answer("GET /api/admin/projects", { projects: [{ id: "p1", name: "Game" }, { id: "p2", name: "Game (restored)" }] });
      const box = host.querySelector<HTMLSelectElement>('[aria-label="Project to back up"]')!;
      expect([...box.options].map((o) => o.textContent)).toEqual(["Game", "Game (restored)"]);
      expect(limitsRead.count).toBeGreaterThan(limits);
      expect(changesTold.count).toBe(told + 1);
    } finally {
      api.follow = follow;
    }
  });
});

describe("a check begun before the panel was opened", () => {
  it("shows the problems it found when followed to its end, though the server records the backup as checked", async () => {
    const follow = api.follow;
    api.follow = ((id: unknown) => held(`follow ${String(id)}`)) as typeof api.follow;
    try {
      await answer("GET /api/admin/backups", backupsAnswer("Game-1"));
      await answer("GET /api/jobs", { jobs: [{ id: "j2", kind: "backup.verify", target: "Game-1", state: "running" }] });
      await answer("follow j2", { problems: ["chunk 3 is missing"] });
      await answer("GET /api/admin/backups", { backups: [{ name: "Game-1", projectName: "Game", verifiedAt: "2026-03-01T10:00:00Z" }] });
      expect(host.querySelector("tbody tr td:nth-child(5)")?.textContent).toBe("⚠ 1 problem");
    } finally {
      api.follow = follow;
    }
  });
});

describe("a download begun before the panel was opened", () => {
  it("shows its progress in its backup's row and is not begun a second time", async () => {
    unmount(mounted);
    pending.length = 0;
    // The service names a backup download by the backup's name.
    store.transfers = [{ id: "7", kind: "download", path: "Game-1", bytes: 512, total: 2048, backup: true }];
    ({ host } = mounted = mountWithFooter(<BackupsPanel />));
    await answer("GET /api/admin/backups", backupsAnswer("Game-1", "Game-2"));
    const rows = [...host.querySelectorAll("tbody tr")].map((r) => r.lastElementChild?.textContent);
    expect(rows).toEqual(["25%✕", "—"]);
    act(() => host.querySelector<HTMLElement>(".admin-backup-name")!.click());
    expect(button("Download…").disabled).toBe(true);
  });
});

describe("the running backup named in the status", () => {
  const status = () => host.querySelector(".dk-footer .dk-grow")?.textContent;
  const projects = { projects: [{ id: "p1", name: "Alpha" }, { id: "p2", name: "Beta" }] };

  it("names the project the server backs up, not the one chosen in the box", async () => {
    const job = api.job;
    api.job = ((method: string, path: string, body?: unknown) => held(`job ${method} ${path}`, { body })) as typeof api.job;
    try {
      await answer("GET /api/admin/backups", backupsAnswer());
      await answer("GET /api/admin/projects", projects);
      act(() => button("Back Up Now").click());
      expect(status()).toBe("Backing up Alpha…");
      const box = host.querySelector<HTMLSelectElement>('[aria-label="Project to back up"]')!;
      act(() => {
        box.value = "p2";
        box.dispatchEvent(new Event("change", { bubbles: true }));
      });
      expect(status()).toBe("Backing up Alpha…");
    } finally {
      api.job = job;
    }
  });

  it("names the target of a backup begun elsewhere that the panel follows when opened", async () => {
    await answer("GET /api/admin/backups", backupsAnswer());
    await answer("GET /api/admin/projects", projects);
    await answer("GET /api/jobs", { jobs: [{ id: "j1", kind: "backup.create", target: "Beta", state: "running" }] });
    expect(status()).toBe("Backing up Beta…");
  });
});

describe("deleting a backup", () => {
  const take = (what: string) => pending.splice(pending.findIndex((p) => p.what === what), 1)[0];
  async function deleteOld() {
    await answer("GET /api/admin/backups", backupsAnswer("game-old"));
    act(() => host.querySelector<HTMLTableRowElement>("tbody tr")!.click());
    act(() => button("Delete…").click());
    typeInto(document.querySelector<HTMLInputElement>('[aria-label="Type the backup name"]')!, "game-old");
    act(() => button("Delete for good").click());
    return take("DELETE /api/admin/backups/game-old");
  }

  it("a refusal is shown in the panel while it is open", async () => {
    const sent = await deleteOld();
    await act(async () => sent.fail({ message: "That backup is being restored." }));
    expect(host.querySelector(".dk-error")?.textContent).toContain("That backup is being restored.");
    expect(visibleNotices()).toEqual([]);
  });

  it("a refusal that answers after the panel was left is told once as a notice", async () => {
    const sent = await deleteOld();
    unmount(mounted);
    await act(async () => sent.fail({ message: "That backup is being restored." }));
    expect(visibleNotices().map((n) => [n.level, n.text, n.dismissable])).toEqual([["error", "Deleting game-old failed: That backup is being restored.", true]]);
  });
});

describe("a job that fails after the panel was left", () => {
  const take = (what: string) => pending.splice(pending.findIndex((p) => p.what === what), 1)[0];
  const selectGame1 = () => act(() => host.querySelector<HTMLElement>(".admin-backup-name")!.click());
  it.each([
    { name: "a backup", start: () => act(() => button("Back Up Now").click()), what: "job POST /api/admin/backups", told: "Backing up Game failed: The disk is full." },
    {
      name: "a check",
      start: () => {
        selectGame1();
        act(() => button("Check").click());
      },
      what: "job POST /api/admin/backups/Game-1/verify",
      told: "Checking Game-1 failed: The disk is full.",
    },
    {
      name: "a restore",
      start: () => {
        selectGame1();
        act(() => button("Restore…").click());
        act(() => button("Restore").click());
      },
      what: "job POST /api/admin/backups/Game-1/restore",
      told: "Restoring Game-1 failed: The disk is full.",
    },
  ])("is told once as a notice: $name", async ({ start, what, told }) => {
    const job = api.job;
    api.job = ((method: string, path: string, body?: unknown) => held(`job ${method} ${path}`, { body })) as typeof api.job;
    try {
      await answer("GET /api/admin/backups", backupsAnswer("Game-1"));
      await answer("GET /api/admin/projects", { projects: [{ id: "p1", name: "Game" }] });
      start();
      const sent = take(what);
      expect(sent?.what).toBe(what);
      unmount(mounted);
      await act(async () => sent.fail({ message: "The disk is full." }));
      expect(visibleNotices().map((n) => [n.level, n.text, n.dismissable])).toEqual([["error", told, true]]);
    } finally {
      api.job = job;
    }
  });
});
