// The administration page in Chromium with the fake relay: preferences, people, projects and backups as
// an administrator sees them, with screenshots of each category.
import { mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { connectedScenario, launch, openPage, pageDir, serve } from "./harness.mjs";
import { releaseApi } from "./pageTools";

let browser: Browser;
let url: string;
let close: () => void;
const artefacts = join(process.env.NORVANE_TEST_ARTEFACTS ?? join(tmpdir(), "norvane-test-artefacts"), "desktop-page");

beforeAll(async () => {
  const served = await serve(pageDir());
  url = served.url;
  close = () => served.server.close();
  browser = await launch();
  mkdirSync(artefacts, { recursive: true });
});

afterAll(async () => {
  await browser?.close();
  close?.();
});

type Call = { command: string; args: any };
const calls = (page: Page) => page.evaluate(() => (window as any).__fake.calls as Call[]);
const daemonOps = async (page: Page, op: string) => (await calls(page)).filter((c) => c.command === "daemon" && c.args.op.op === op).map((c) => c.args.op);
const apiCalls = async (page: Page, method: string, path: string) => (await daemonOps(page, "api")).filter((o) => o.method === method && o.path === path);
const setApi = (page: Page, key: string, answer: unknown) =>
  page.evaluate(([k, a]) => ((window as any).__scenario.api[k as string] = a), [key, answer] as const);
const emit = (page: Page, payload: Record<string, unknown>) => page.evaluate((p) => (window as any).__fake.emit("daemon-event", p), payload);

const PREFS = {
  name: "Studio",
  defaultTimezone: "UTC",
  requireDescriptions: false,
  enforceSafeNaming: true,
  inviteCodesEnabled: true,
  maxDevicesPerUser: 3,
  onlineWindowSeconds: 120,
  organizationEnabled: true,
  membersScope: "server",
  availabilityScope: "server",
  webPortalEnabled: false,
};

const USERS = [
  { handle: "@ada", displayName: "Ada", role: "admin", removed: false, devices: 1 },
  { handle: "@bo", displayName: "Bo", role: "member", removed: false, devices: 2 },
  { handle: "@-cy", displayName: "Cy", role: "member", removed: false, devices: 0 },
  { handle: "@old", displayName: "Old", role: "member", removed: true, devices: 0 },
];
const PROJECTS = [
  { id: "p/1", name: "Game", headRevision: 12345, bytes: 5 * 1024 ** 3, members: 2 },
  { id: "p?2", name: "-Tools", headRevision: 3, bytes: 1024 ** 2, members: 0 },
];

function adminScenario() {
  const s = connectedScenario();
  s.api["GET /api/account"] = { status: 200, body: { handle: "@ada", displayName: "Ada", role: "admin", hasAvatar: false } };
  Object.assign(s.api, {
    "GET /api/preferences": { status: 200, body: PREFS },
    "GET /api/admin/users": { status: 200, body: { users: USERS } },
    "GET /api/devices?all=true": {
      status: 200,
      body: {
        devices: [
          { id: "d1", name: "Desk", owner: "@ada", lastSeenAt: new Date().toISOString(), locksHeld: 0 },
          { id: "d2", name: "Laptop", owner: "@bo", lastSeenAt: "2026-01-01T10:00:00Z", locksHeld: 2 },
          { id: "d3", name: "Tower", owner: "@bo", lastSeenAt: "2026-02-01T10:00:00Z", locksHeld: 1 },
        ],
      },
    },
    "GET /api/admin/projects": { status: 200, body: { projects: PROJECTS } },
    "GET /api/admin/projects/p%2F1/members": { status: 200, body: { members: ["@ada", "@BO"] } },
    "GET /api/admin/projects/p%3F2/members": { status: 200, body: { members: [] } },
    "GET /api/admin/projects/p%2F1/invites": { status: 200, body: { permanent: "ABCDEFGHJKLM", temporary: "QRSTUVWX" } },
    "GET /api/admin/backups": {
      status: 200,
      body: {
        backups: [
          { name: "Game-2026-12-15", projectName: "Game", size: 3 * 1024 ** 3, createdAt: "2026-12-15T10:00:00Z", verifiedAt: "2026-12-15T11:00:00Z" },
          { name: "Tools-up", projectName: "-Tools", size: 20 * 1024 ** 2, createdAt: "2026-12-14T09:00:00Z", origin: "uploaded" },
        ],
      },
    },
    "GET /api/jobs": { status: 200, body: { jobs: [] } },
    "GET /api/admin/stats": {
      status: 200,
      body: {
        storage: "disk",
        limitBytes: 0,
        totalBytes: 100 * 1024 ** 3,
        freeBytes: 400 * 1024 ** 3,
        buildsBytes: 15 * 1024 ** 3,
        backupsBytes: 5 * 1024 ** 3,
        projects: [
          { name: "Game", bytes: 70 * 1024 ** 3, files: 12000, revisions: 12345 },
          { name: "-Tools", bytes: 10 * 1024 ** 3, files: 40, revisions: 3 },
        ],
      },
    },
  });
  return s;
}

async function openAdmin(category: string, scenario = adminScenario()) {
  const opened = await openPage(browser, url, scenario, { "nrv-admin-category": category }, { width: 1200, height: 760 });
  await opened.page.locator(".menu-bar-tabs [role=tab]", { hasText: "Administration" }).click();
  await opened.page.locator(".admin-panel").waitFor();
  return opened;
}

const tab = (page: Page, name: string) => page.locator(".admin-cgroup [role=tab]", { hasText: name });

describe("administration frame and preferences", () => {
  it("shows counts without removed people, remembers the category, and a search shows the preferences", async () => {
    const { page, context, errors } = await openAdmin("users");
    await expect.poll(() => tab(page, "Users").locator(".admin-count").textContent()).toBe("3");
    expect(await tab(page, "Projects").locator(".admin-count").textContent()).toBe("2");
    expect(await tab(page, "Users").getAttribute("aria-selected")).toBe("true");
    await page.getByLabel("Search preferences").fill("invite");
    expect(await tab(page, "Server").getAttribute("aria-selected")).toBe("true");
    await expect.poll(() => page.locator(".bl-panel-head").allTextContents()).toEqual([expect.stringContaining("People")]);
    await tab(page, "Storage").click();
    expect(await page.getByLabel("Search preferences").inputValue()).toBe("");
    expect(await page.evaluate(() => localStorage.getItem("nrv-admin-category"))).toBe("storage");
    await page.locator(".admin-bigbar").waitFor();
    // The scale's labels (0 to 500 GB) lie under the bar, apart from each other, the unit below the last one.
    const scale = await page.evaluate(() => {
      const box = (e: Element) => e.getBoundingClientRect();
      return {
        bar: box(document.querySelector(".admin-bigbar")!),
        ticks: [...document.querySelectorAll(".admin-scale span:not(.admin-scale-unit)")].map(box),
        unit: box(document.querySelector(".admin-scale-unit")!),
        legend: box(document.querySelector(".admin-legend")!),
      };
    });
    expect(scale.ticks.length).toBe(6);
    for (const t of scale.ticks) expect(t.left >= scale.bar.left && t.right <= scale.bar.right, `a tick at ${t.left} to ${t.right}`).toBe(true);
    for (let i = 1; i < scale.ticks.length; i++) expect(scale.ticks[i].left).toBeGreaterThan(scale.ticks[i - 1].right);
    expect(scale.unit.top).toBeGreaterThanOrEqual(scale.ticks[5].bottom - 1);
    expect(scale.unit.right).toBeLessThanOrEqual(scale.bar.right);
    expect(scale.unit.bottom).toBeLessThanOrEqual(scale.legend.top);
    await page.screenshot({ path: join(artefacts, "admin-storage.png") });
    expect(errors).toEqual([]);
    await context.close();
  });

  it("a save sends only the changed keys; a bad-preference refusal lands on its row", async () => {
    const { page, context, errors } = await openAdmin("server");
    const online = page.locator("#pref-onlineWindowSeconds");
    await online.fill("300");
    const save = page.locator(".admin-side-bottom button");
    await expect.poll(() => save.textContent()).toBe("Save Preferences *");
    await setApi(page, "PUT /api/preferences", { status: 200, body: { ...PREFS, onlineWindowSeconds: 300 } });
    await save.click();
    await expect.poll(async () => (await apiCalls(page, "PUT", "/api/preferences")).map((o) => o.body)).toEqual([{ onlineWindowSeconds: 300 }]);
    await expect.poll(() => save.textContent()).toBe("Save Preferences");

    // Emptying a number field fails its check on the page: nothing can be sent.
    await page.locator("#pref-maxDevicesPerUser").fill("");
    await expect.poll(() => page.locator(".bl-err").allTextContents()).toEqual(["Must be a whole number from 1 to 10000."]);
    expect(await save.isDisabled()).toBe(true);
    await page.locator("#pref-maxDevicesPerUser").fill("3");

    await page.locator("#pref-name").fill("Studio North");
    await setApi(page, "PUT /api/preferences", { status: 400, body: { error: "name is already used by another server", code: "bad-preference", key: "name" } });
    await save.click();
    await expect.poll(() => page.locator(".bl-err").allTextContents()).toEqual(["Is already used by another server."]);
    expect(await page.locator("#pref-name").getAttribute("class")).toContain("bl-bad");
    expect((await apiCalls(page, "PUT", "/api/preferences")).at(-1)?.body).toEqual({ name: "Studio North" });
    await page.screenshot({ path: join(artefacts, "admin-preferences.png") });
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe("people", () => {
  it("adding a person sends the password only in the environment, with the handle after --", async () => {
    const { page, context, errors } = await openAdmin("users");
    await page.locator(".admin-box").first().waitFor();
    await page.locator(".admin-side-bottom button", { hasText: "Add Person…" }).click();
    await page.getByLabel("@handle").fill("-dee");
    await page.getByLabel("Password", { exact: true }).fill("s3cret-pw");
    await page.getByLabel("Password again").fill("s3cret-pw");
    expect(await page.content()).not.toContain("s3cret-pw");
    await page.screenshot({ path: join(artefacts, "admin-add-person.png") });
    await page.locator(".app-modal-footer button", { hasText: "Add" }).click();
    await expect.poll(async () => (await daemonOps(page, "command")).filter((o) => o.argv[0] === "adduser").length).toBe(1);
    const [add] = (await daemonOps(page, "command")).filter((o) => o.argv[0] === "adduser");
    expect(add.argv).toEqual(["adduser", "--json", "--", "@-dee"]);
    expect(add.env.NORVANE_NEW_PASSWORD).toBe("s3cret-pw");
    expect(JSON.stringify((await calls(page)).map((c) => c.args?.op?.argv ?? []))).not.toContain("s3cret-pw");
    await expect.poll(() => page.locator(".app-modal").count()).toBe(0);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("the sole admin is protected; removing someone asks first and then offers Undo", async () => {
    const { page, context, errors } = await openAdmin("users");
    const ada = page.locator(".admin-box", { hasText: "Ada (you)" });
    await ada.locator(".admin-box-head").click();
    expect(await ada.getByLabel("Role of Ada").isDisabled()).toBe(true);
    expect(await ada.locator("button", { hasText: "Remove from Server" }).isDisabled()).toBe(true);

    const bo = page.locator(".admin-box", { hasText: "Bo" }).first();
    await bo.locator(".admin-box-head").click();
    expect(await bo.locator(".bl-value").allTextContents()).toEqual(["Game", expect.stringMatching(/ · Tower$/)]);
    expect(await bo.locator(".bl-hint").textContent()).toBe("3 files checked out");
    await page.screenshot({ path: join(artefacts, "admin-users.png") });
    await bo.locator("button", { hasText: "Remove from Server" }).click();
    // Nothing runs before the red confirmation is accepted.
    await page.locator(".nrv-confirm-dialog--danger").waitFor();
    expect((await daemonOps(page, "command")).filter((o) => o.argv[0] === "deluser")).toEqual([]);
    await page.screenshot({ path: join(artefacts, "admin-users-remove.png") });
    await page.locator(".nrv-confirm-dialog button", { hasText: "Remove from Server" }).click();
    await expect.poll(async () => (await daemonOps(page, "command")).filter((o) => o.argv[0] === "deluser").map((o) => o.argv)).toEqual([
      ["deluser", "--json", "--", "@bo"],
    ]);
    await page.locator(".admin-toast", { hasText: "Removed @bo." }).waitFor();
    await page.locator(".admin-toast button", { hasText: "Undo" }).click();
    await page.locator(".app-modal-title", { hasText: "Reinstate @bo" }).waitFor();
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe("devices", () => {
  it("the devices category lists every person's devices and filters them", async () => {
    const scenario = adminScenario();
    scenario.api["GET /api/projects/p%201/locks"] = { status: 200, body: { locks: [] } };
    const { page, context, errors } = await openAdmin("devices", scenario);
    const footer = page.locator(".devices-panel--admin .dk-footer");
    await expect.poll(() => footer.textContent()).toBe("3 devices · 3 files checked out");
    await page.getByLabel("Filter devices").fill("Laptop");
    await expect.poll(() => footer.textContent()).toBe("1 device · 2 files checked out");
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe("devices with long names", () => {
  it("keeps every row's remove and check-in buttons in view, the long texts cut short", async () => {
    const scenario = adminScenario();
    const longName = `workstation-${"x".repeat(140)}`;
    const longPath = `Content/${"Deep/".repeat(30)}Hero_Character_v2.uasset`;
    scenario.api["GET /api/devices?all=true"] = {
      status: 200,
      body: {
        devices: Array.from({ length: 30 }, (_, i) => ({
          id: `d${i}`,
          name: i === 0 ? longName : `dev-${i}`,
          owner: i % 2 ? "@bo" : "@ada",
          lastSeenAt: "2026-01-01T10:00:00Z",
          locksHeld: i === 0 ? 1 : 0,
        })),
      },
    };
    scenario.api["GET /api/projects/p%201/locks"] = { status: 200, body: { locks: [{ path: longPath, device: "d0" }] } };
    const { page, context, errors } = await openAdmin("devices", scenario);
    await page.locator(`[aria-label="Check in ${longPath}"]`).waitFor();
    const outside = await page.evaluate(() => {
      const wrap = document.querySelector(".devices-panel--admin .dk-tablewrap")!;
      const box = wrap.getBoundingClientRect();
      return {
        scrolls: wrap.scrollWidth > wrap.clientWidth,
        buttons: [...wrap.querySelectorAll<HTMLElement>('[aria-label^="Remove "], [aria-label^="Check in "]')]
          .filter((b) => b.getBoundingClientRect().right > box.right || b.getBoundingClientRect().left < box.left)
          .map((b) => b.getAttribute("aria-label")),
      };
    });
    await page.screenshot({ path: join(artefacts, "admin-devices-long-names.png") });
    expect(outside).toEqual({ scrolls: false, buttons: [] });
    expect(await page.locator(".dk-device-row .dk-mono", { hasText: longName }).getAttribute("title")).toBe(longName);
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe("projects", () => {
  it("encodes ids in paths, groups codes, and deletes only after the exact name is typed", async () => {
    const { page, context, errors } = await openAdmin("projects");
    const game = page.locator(".admin-box", { hasText: "Game" }).first();
    await game.locator(".admin-code").first().waitFor();
    expect(await game.locator(".admin-code").allTextContents()).toEqual(["ABCD-EFGH-JKLM", "QRST-UVWX"]);
    expect(await game.locator(".admin-box-head").textContent()).toContain("r12,345");
    expect(await game.getByRole("list", { name: "Members of Game" }).locator(".admin-mi--on").allTextContents()).toEqual([
      expect.stringContaining("Ada"),
      expect.stringContaining("Bo"),
    ]);
    await page.screenshot({ path: join(artefacts, "admin-projects.png") });
    await game.locator("button", { hasText: "Delete Project…" }).click();
    const field = game.getByLabel("Type the project name");
    const confirm = game.locator("button", { hasText: "Delete for Good" });
    for (const typed of ["game", "Game ", ""]) {
      await field.fill(typed);
      expect(await confirm.isDisabled()).toBe(true);
    }
    await field.fill("Game");
    await confirm.click();
    await expect.poll(async () => (await daemonOps(page, "command")).filter((o) => o.argv[0] === "delproject").map((o) => o.argv)).toEqual([
      ["delproject", "-f", "--json", "--", "Game"],
    ]);
    const paths = (await daemonOps(page, "api")).map((o) => o.path);
    expect(paths).toContain("/api/admin/projects/p%2F1/members");
    expect(paths.some((p) => p.includes("p/1") || p.includes("p?2"))).toBe(false);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("keeps the members of the newer read when an older read answers after it", async () => {
    const scenario = adminScenario();
    const membersPath = "/api/admin/projects/p%2F1/members";
    scenario.api[`GET ${membersPath}`] = ["hold", { status: 200, body: { members: ["@ada", "@BO", "@-cy"] } }];
    const { page, context, errors } = await openAdmin("projects", scenario);
    const game = page.locator(".admin-box", { hasText: "Game" }).first();
    const reads = async () => (await daemonOps(page, "api")).filter((o) => o.path === membersPath).length;
    await expect.poll(reads).toBe(1);
    // Adding Cy reads the members again while the first read still waits for its answer.
    await game.locator(".admin-mi", { hasText: "Cy" }).click();
    const members = () => game.locator(".admin-mi--on > span:first-child").allTextContents();
    await expect.poll(reads).toBe(2);
    await expect.poll(members).toEqual(["Ada", "Bo", "Cy"]);
    await releaseApi(page, "GET", membersPath, { status: 200, body: { members: ["@ada", "@BO"] } });
    expect(await members()).toEqual(["Ada", "Bo", "Cy"]);
    const membership = (await daemonOps(page, "command")).map((o) => o.argv[0]).filter((c) => c.endsWith("member"));
    expect(membership).toEqual(["assignmember"]);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("with invite codes turned off the codes row says so and the rest of administration stays usable", async () => {
    const scenario = adminScenario();
    scenario.api["GET /api/admin/projects/p%2F1/invites"] = {
      status: 403,
      body: { error: "Invite codes are turned off on this server.", code: "not-enabled" },
    };
    const { page, context, errors } = await openAdmin("projects", scenario);
    const game = page.locator(".admin-box", { hasText: "Game" }).first();
    await game.locator(".bl-err", { hasText: "Invite codes are turned off on this server." }).waitFor();
    expect(await game.getByRole("list", { name: "Members of Game" }).count()).toBe(1);
    expect(await page.locator(".panel-off").count()).toBe(0);
    await page.screenshot({ path: join(artefacts, "admin-projects-codes-off.png") });
    // The preferences, where the codes are turned back on, can still be reached.
    await tab(page, "Server").click();
    await page.locator("#pref-inviteCodesEnabled").waitFor({ state: "attached" });
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe("limits", () => {
  it("a reached project limit and administrator limit disable creating and promoting, with the refusal shown", async () => {
    const scenario = adminScenario();
    scenario.api["GET /api/admin/limits"] = {
      status: 200,
      body: { projects: { count: 2, limit: 2, refusal: "Your plan allows 2 projects." }, admins: { refusal: "Your plan allows 1 admin." }, storage: { warn: false } },
    };
    const { page, context, errors } = await openAdmin("projects", scenario);
    await page.locator(".admin-note", { hasText: "2 of 2 projects. Your plan allows 2 projects." }).waitFor();
    expect(await page.getByLabel("New project name").isDisabled()).toBe(true);
    expect(await page.locator("button", { hasText: "Create Project" }).isDisabled()).toBe(true);
    await tab(page, "Users").click();
    const bo = page.locator(".admin-box", { hasText: "Bo" }).first();
    await bo.locator(".admin-box-head").click();
    expect(await bo.locator("option[value=admin]").isDisabled()).toBe(true);
    await page.locator(".admin-side-bottom button", { hasText: "Add Person…" }).click();
    const modal = page.locator(".app-modal");
    expect(await modal.locator("input[type=checkbox]").isDisabled()).toBe(true);
    expect(await modal.locator(".nrv-hint", { hasText: "Your plan allows 1 admin." }).count()).toBe(1);
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe("backups", () => {
  it("a running check is followed through closing and reopening the panel, and the list is read when it ends", async () => {
    const scenario = adminScenario();
    scenario.api["GET /api/jobs"] = { status: 200, body: { jobs: [{ id: "j1", kind: "backup.verify", target: "Game-2026-12-15", state: "running" }] } };
    (scenario as any).ops.job = "hold";
    const { page, context, errors } = await openAdmin("backups", scenario);
    const footer = page.locator(".dk-footer");
    await footer.locator("text=Checking Game-2026-12-15…").waitFor();
    await page.screenshot({ path: join(artefacts, "admin-backups.png") });
    await tab(page, "Storage").click();
    await page.locator(".admin-bigbar").waitFor();
    await tab(page, "Backups").click();
    await footer.locator("text=Checking Game-2026-12-15…").waitFor();
    const reads = (await apiCalls(page, "GET", "/api/admin/backups")).length;
    await page.evaluate(() => (window as any).__fake.release("job", { ok: true, data: { job: { id: "j1", state: "done", result: { problems: [] } } } }));
    await expect.poll(() => footer.textContent()).not.toContain("Checking");
    await expect.poll(async () => (await apiCalls(page, "GET", "/api/admin/backups")).length).toBe(reads + 1);
    expect((await daemonOps(page, "job")).map((o) => o.job)).toEqual(["j1", "j1"]);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("a backup begun elsewhere is named by the project it backs up, not the one the box shows", async () => {
    const scenario = adminScenario();
    scenario.api["GET /api/jobs"] = { status: 200, body: { jobs: [{ id: "j2", kind: "backup.create", target: "-Tools", state: "running" }] } };
    (scenario as any).ops.job = "hold";
    const { page, context, errors } = await openAdmin("backups", scenario);
    const footer = page.locator(".dk-footer");
    await footer.locator("text=Backing up -Tools…").waitFor();
    expect(await page.locator('[aria-label="Project to back up"] option:checked').textContent()).toBe("Game");
    await page.screenshot({ path: join(artefacts, "admin-backups-followed-backup.png") });
    expect(errors).toEqual([]);
    await context.close();
  });

  it("a download that ends before its request is answered is still reported with the chosen file", async () => {
    const scenario = adminScenario();
    (scenario as any).ops.backupDownload = "hold";
    const path = "/home/ada/backups/Game-2026-12-15.nrvbak";
    (scenario as any).shell = { "shell:dialog.save": path };
    const { page, context, errors } = await openAdmin("backups", scenario);
    await page.locator("tr", { hasText: "Game-2026-12-15" }).click();
    await page.locator("button", { hasText: "Download…" }).click();
    await expect.poll(async () => (await daemonOps(page, "backupDownload")).length).toBe(1);
    // The service's events can overtake the answer that names the transfer.
    await emit(page, { event: "transfer", id: "t9", kind: "download", backup: true, path: "Game-2026-12-15", bytes: 4096, total: 4096, done: true });
    await page.evaluate(() => (window as any).__fake.release("backupDownload", { ok: true, data: { transfer: "t9" } }));
    await page.locator(".dk-footer", { hasText: `Saved ${path}.` }).waitFor();
    expect(errors).toEqual([]);
    await context.close();
  });

  it("a download cancelled with ✕ ends without an error line; one failing on its own is reported once", async () => {
    const scenario = adminScenario();
    Object.assign((scenario as any).ops, { backupDownload: { ok: true, data: { transfer: "t1" } }, cancel: { ok: true, data: null } });
    (scenario as any).shell = { "shell:dialog.save": "/home/ada/backups/Game-2026-12-15.nrvbak" };
    const { page, context, errors } = await openAdmin("backups", scenario);
    await page.locator("tr", { hasText: "Game-2026-12-15" }).click();
    await page.locator("button", { hasText: "Download…" }).click();
    await expect.poll(async () => (await daemonOps(page, "backupDownload")).map((o) => o.to)).toEqual(["/home/ada/backups/Game-2026-12-15.nrvbak"]);
    const path = "/home/ada/backups/Game-2026-12-15.nrvbak";
    await emit(page, { event: "transfer", id: "t1", kind: "download", backup: true, path, bytes: 1024, total: 4096, done: false });
    await page.locator("tr", { hasText: "Game-2026-12-15" }).locator(".dk-xfer").waitFor();
    await page.getByRole("button", { name: "Cancel" }).click();
    await expect.poll(async () => (await daemonOps(page, "cancel")).map((o) => o.transfer)).toEqual(["t1"]);
    await emit(page, { event: "transfer", id: "t1", kind: "download", backup: true, path, bytes: 1024, total: 4096, done: true, error: "cancelled" });
    await expect.poll(() => page.locator("tr", { hasText: "Game-2026-12-15" }).locator(".dk-xfer").count()).toBe(0);
    expect(await page.locator(".dk-error").count()).toBe(0);

    await emit(page, { event: "transfer", id: "t2", kind: "download", backup: true, path, bytes: 0, total: 4096, done: true, error: "the connection dropped" });
    await page.locator(".dk-error", { hasText: `Downloading ${path} stopped: the connection dropped` }).waitFor();
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe("backups and storage with long names", () => {
  it("keep the size, check, download and file columns in view, the long names cut short", async () => {
    const scenario = adminScenario();
    const longProject = `Project_${"Y".repeat(120)}`;
    const longBackup = `${longProject}-2026-12-15T10-00-00`;
    scenario.api["GET /api/admin/backups"] = {
      status: 200,
      body: {
        backups: Array.from({ length: 40 }, (_, i) => ({
          name: i === 0 ? longBackup : `Game-${i}`,
          projectName: i === 0 ? longProject : "Game",
          size: 3 * 1024 ** 3,
          createdAt: "2026-12-15T10:00:00Z",
          origin: i === 0 ? "uploaded" : undefined,
        })),
      },
    };
    const stats = (scenario.api["GET /api/admin/stats"] as { body: { projects: unknown[] } }).body;
    stats.projects = [{ name: longProject, bytes: 70 * 1024 ** 3, files: 12000, revisions: 12345 }, ...stats.projects];
    const { page, context, errors } = await openAdmin("backups", scenario);
    await page.locator(".admin-backup-name").first().waitFor();
    // Every cell of the table's last column lies inside the table's frame, which has nothing to scroll sideways.
    const outside = (wrap: string, last: string) =>
      page.evaluate(
        ([w, l]) => {
          const frame = document.querySelector(w)!;
          const box = frame.getBoundingClientRect();
          return {
            scrolls: frame.scrollWidth > frame.clientWidth,
            cells: [...frame.querySelectorAll<HTMLElement>(l)].filter((c) => c.getBoundingClientRect().right > box.right + 0.5).length,
          };
        },
        [wrap, last] as const,
      );
    expect(await outside(".admin-content .dk-tablewrap", "tr > :last-child")).toEqual({ scrolls: false, cells: 0 });
    const first = page.locator("tbody tr").first();
    expect(await first.locator("[title]").first().getAttribute("title")).toBe(longBackup);
    expect(await first.locator(".dk-chip", { hasText: "Uploaded" }).isVisible()).toBe(true);
    await page.screenshot({ path: join(artefacts, "admin-backups-long-names.png") });
    await tab(page, "Storage").click();
    await page.locator(".admin-bigbar").waitFor();
    expect(
      await page.evaluate(() => {
        const table = [...document.querySelectorAll<HTMLElement>(".dk-table")].pop()!;
        const right = table.parentElement!.getBoundingClientRect().right;
        return [...table.querySelectorAll<HTMLElement>("tr > :last-child")].filter((c) => c.getBoundingClientRect().right > right + 0.5).length;
      }),
    ).toBe(0);
    expect(await page.locator(`td[title="${longProject}"]`).count()).toBe(1);
    await page.screenshot({ path: join(artefacts, "admin-storage-long-names.png") });
    expect(errors).toEqual([]);
    await context.close();
  });
});
