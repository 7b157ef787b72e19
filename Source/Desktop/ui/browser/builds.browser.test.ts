// The build drive in Chromium with the fake relay: uploads with progress, stopping and resuming, downloads
// into the remembered folder, renaming in place, and the grid, with screenshots.
import { mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { connectedScenario, launch, openPage, pageDir, serve, SERVER } from "./harness.mjs";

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

const ops = (page: Page, op: string) =>
  page.evaluate((name) => (window as any).__fake.calls.filter((c: any) => c.command === "daemon" && c.args.op.op === name).map((c: any) => c.args.op), op);
const calls = (page: Page, command: string) => page.evaluate((name) => (window as any).__fake.calls.filter((c: any) => c.command === name).map((c: any) => c.args), command);
const emit = (page: Page, payload: Record<string, unknown>) => page.evaluate((p) => (window as any).__fake.emit("daemon-event", { event: "transfer", ...p }), payload);
const set = (page: Page, path: string[], value: unknown) =>
  page.evaluate(
    ([keys, v]) => {
      let at = (window as any).__scenario;
      for (const k of (keys as string[]).slice(0, -1)) at = at[k] ??= {};
      at[(keys as string[]).at(-1)!] = v;
    },
    [path, value] as const,
  );

const GiB = 1024 ** 3;
const BUILDS = [
  { id: "b1", name: "game.v2.zip", platform: "windows", size: 2 * GiB, sha256: "aa".repeat(32), uploadedAt: "2026-12-10T10:00:00Z", uploaderName: "Ada" },
  { id: "b/2", name: "mac.dmg", platform: "macos", size: 900 * 1024 ** 2, sha256: "bb".repeat(32), uploadedAt: "2026-12-09T10:00:00Z", uploaderName: "Bo" },
];

function buildsScenario(pending: unknown = null) {
  const s = connectedScenario();
  s.api["GET /api/builds"] = { status: 200, body: { builds: BUILDS, count: 2, bytes: 2 * GiB + 900 * 1024 ** 2, pending } };
  Object.assign(s.ops, { buildUpload: { ok: true, data: { transfer: "u1" } }, buildDownload: { ok: true, data: { transfer: "d1" } }, buildDiscard: { ok: true, data: null }, cancel: { ok: true, data: null } });
  return s;
}

async function openBuilds(scenario = buildsScenario(), storage: Record<string, string> = {}) {
  const opened = await openPage(browser, url, scenario, storage, { width: 1200, height: 760 });
  await opened.page.locator(".menu-bar-tabs [role=tab]", { hasText: "Organization" }).click();
  await opened.page.locator(".panel-frame[data-panel=builds] .dk-table, .panel-frame[data-panel=builds] .build-grid").first().waitFor();
  return opened;
}

const drive = (page: Page) => page.locator(".panel-frame[data-panel=builds]");

describe("build drive", () => {
  it("uploads with progress, stops a running upload by discarding it on the server", async () => {
    const scenario = buildsScenario();
    (scenario as any).shell = { "shell:dialog.open": "/home/ada/out/Game-1.3.zip" };
    const { page, context, errors } = await openBuilds(scenario);
    await drive(page).locator("button", { hasText: "Upload Build…" }).click();
    await expect.poll(() => ops(page, "buildUpload")).toEqual([{ op: "buildUpload", server: SERVER, from: "/home/ada/out/Game-1.3.zip", name: "Game-1.3.zip", platform: "linux" }]);

    const path = "/home/ada/out/Game-1.3.zip";
    await emit(page, { id: "u1", kind: "upload", build: "upload", path, bytes: 0, total: 4 * GiB, done: false });
    await drive(page).locator("text=Checking · reading the file").waitFor();
    await emit(page, { id: "u1", kind: "upload", build: "upload", path, bytes: GiB, total: 4 * GiB, done: false });
    await expect.poll(() => drive(page).locator(".dk-toolbar button").first().textContent()).toBe("Uploading 25%");
    expect(await drive(page).locator(".dk-row--xfer .build-pct").textContent()).toBe("25%");
    await page.screenshot({ path: join(artefacts, "builds-upload.png") });

    await set(page, ["ops", "transfers"], { ok: true, data: { active: [{ id: "u1", upload: "srv-up-1" }] } });
    await drive(page).locator(".dk-row--xfer").getByRole("button", { name: "Cancel" }).click();
    await expect.poll(() => ops(page, "buildDiscard")).toEqual([{ op: "buildDiscard", server: SERVER, upload: "srv-up-1" }]);
    await emit(page, { id: "u1", kind: "upload", build: "upload", path, bytes: GiB, total: 4 * GiB, done: true, error: "cancelled" });
    await expect.poll(() => drive(page).locator(".dk-row--xfer").count()).toBe(0);
    expect(await drive(page).locator(".dk-error").count()).toBe(0);
    expect(await ops(page, "cancel")).toEqual([]);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("continues a pending upload with its own name and platform", async () => {
    const touchedAt = new Date(Date.now() - 20 * 60_000).toISOString();
    const scenario = buildsScenario({ upload: "srv-up-9", name: "Game-1.2.zip", platform: "windows", size: 1000, receivedBytes: 400, touchedAt });
    (scenario as any).shell = { "shell:dialog.open": "/mnt/other/renamed.zip" };
    const { page, context, errors } = await openBuilds(scenario);
    await drive(page).locator("text=Unfinished at 400 B of 1000 B · choose the same file to continue").waitFor();
    await drive(page).locator("button", { hasText: "Continue Upload…" }).click();
    await expect.poll(() => ops(page, "buildUpload")).toEqual([{ op: "buildUpload", server: SERVER, from: "/mnt/other/renamed.zip", name: "Game-1.2.zip", platform: "windows" }]);
    await drive(page).getByRole("button", { name: "Discard" }).click();
    await expect.poll(() => ops(page, "buildDiscard")).toEqual([{ op: "buildDiscard", server: SERVER, upload: "srv-up-9" }]);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("downloads into the remembered folder, marks it saved and does not download it again on a double click", async () => {
    const scenario = buildsScenario();
    (scenario as any).shell = { "shell:dialog.save": "/home/ada/builds/game.v2.zip" };
    const { page, context, errors } = await openBuilds(scenario, { "nrv-save-folder-builds": "/home/ada/builds" });
    await drive(page).locator("tr", { hasText: "game.v2.zip" }).click();
    await drive(page).locator("button", { hasText: "Download" }).first().click();
    await expect.poll(() => ops(page, "buildDownload")).toEqual([
      { op: "buildDownload", server: SERVER, build: "b1", sha256: "aa".repeat(32), name: "game.v2.zip", to: "/home/ada/builds/game.v2.zip" },
    ]);
    expect((await calls(page, "shell:dialog.save")).map((a: any) => a.defaultPath ?? a.options?.defaultPath)).toEqual(["/home/ada/builds/game.v2.zip"]);
    await emit(page, { id: "d1", kind: "download", build: "b1", path: "/home/ada/builds/game.v2.zip", to: "/home/ada/builds/game.v2.zip", bytes: GiB, total: 2 * GiB, done: false });
    await drive(page).locator("tr", { hasText: "game.v2.zip" }).locator(".dk-xfer").waitFor();
    await emit(page, { id: "d1", kind: "download", build: "b1", path: "/home/ada/builds/game.v2.zip", to: "/home/ada/builds/game.v2.zip", bytes: 2 * GiB, total: 2 * GiB, done: true });
    await drive(page).locator("tr", { hasText: "game.v2.zip" }).locator("text=✓ Saved").waitFor();
    await drive(page).locator("tr", { hasText: "game.v2.zip" }).dblclick();
    expect((await ops(page, "buildDownload")).length).toBe(1);
    expect(errors).toEqual([]);
    await context.close();
  });

  it.each([
    ["../../.bashrc", "/home/ada/builds/.bashrc"],
    ["Win64/Shipping/Game.zip", "/home/ada/builds/Game.zip"],
    ["..\\..\\autoexec.bat", "/home/ada/builds/autoexec.bat"],
    ["..", "/home/ada/builds/"],
  ])("a build named %s proposes a file in the remembered folder, never a path out of it", async (name, proposed) => {
    const scenario = buildsScenario();
    scenario.api["GET /api/builds"] = { status: 200, body: { builds: [{ ...BUILDS[0], name }], count: 1, bytes: 2 * GiB, pending: null } };
    (scenario as any).shell = { "shell:dialog.save": null };
    const { page, context, errors } = await openBuilds(scenario, { "nrv-save-folder-builds": "/home/ada/builds" });
    await drive(page).locator("tbody tr").first().click();
    await drive(page).locator("button", { hasText: "Download" }).first().click();
    await expect.poll(async () => (await calls(page, "shell:dialog.save")).map((a: any) => a.defaultPath ?? a.options?.defaultPath)).toEqual([proposed]);
    expect(await ops(page, "buildDownload")).toEqual([]);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("a double click on a tile's Rename button renames it and downloads nothing", async () => {
    const scenario = buildsScenario();
    (scenario as any).shell = { "shell:dialog.save": "/home/ada/builds/game.v2.zip" };
    const { page, context, errors } = await openBuilds(scenario, { "nrv-build-view": "grid" });
    const tile = drive(page).locator(".build-tile", { hasText: "game.v2.zip" });
    await tile.hover();
    await tile.getByRole("button", { name: "Rename" }).dblclick();
    await drive(page).getByLabel("New name").waitFor();
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    expect(await calls(page, "shell:dialog.save")).toEqual([]);
    expect(await ops(page, "buildDownload")).toEqual([]);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("a progress report that reaches the page after the download ended leaves the build saved, not downloading", async () => {
    const { page, context, errors } = await openBuilds();
    const path = "/home/ada/builds/game.v2.zip";
    const row = drive(page).locator("tr", { hasText: "game.v2.zip" });
    await emit(page, { id: "d3", kind: "download", build: "b1", path, to: path, bytes: GiB, total: 2 * GiB, done: false });
    await row.locator(".dk-xfer").waitFor();
    await emit(page, { id: "d3", kind: "download", build: "b1", path, to: path, bytes: 2 * GiB, total: 2 * GiB, done: true });
    await emit(page, { id: "d3", kind: "download", build: "b1", path, to: path, bytes: 1.5 * GiB, total: 2 * GiB, done: false });
    // A later report of another download is published with (or after) the late one.
    await emit(page, { id: "d4", kind: "download", build: "b/2", path: "/home/ada/builds/mac.dmg", bytes: 1024, total: 900 * 1024 ** 2, done: false });
    await drive(page).locator("tr", { hasText: "mac.dmg" }).locator(".dk-xfer").waitFor();
    await page.screenshot({ path: join(artefacts, "builds-late-progress.png") });
    expect(await row.locator(".dk-xfer").count()).toBe(0);
    expect(await row.locator("text=✓ Saved").count()).toBe(1);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("a download that stopped stays reported when a later reading of the list fails with a page-wide error", async () => {
    const { page, context } = await openBuilds();
    const path = "/home/ada/builds/game.v2.zip";
    await emit(page, { id: "d2", kind: "download", build: "b1", path, to: path, bytes: GiB, total: 2 * GiB, done: false });
    await emit(page, { id: "d2", kind: "download", build: "b1", path, to: path, bytes: GiB, total: 2 * GiB, done: true, error: "the connection dropped" });
    const stopped = `Downloading ${path} stopped: the connection dropped OK`;
    await expect.poll(() => drive(page).locator(".dk-error").textContent()).toBe(stopped);
    // The window comes back to the front while the server can't be reached: that shows as the page's banner.
    await set(page, ["api", "GET /api/builds"], { status: 502, body: { error: "the server can't be reached", code: "unreachable" } });
    const reads = (await ops(page, "api")).filter((o: any) => o.path === "/api/builds").length;
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await expect.poll(() => page.locator(".app-banner-text").allTextContents()).toContain("The server can't be reached");
    expect((await ops(page, "api")).filter((o: any) => o.path === "/api/builds").length).toBeGreaterThan(reads);
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    expect(await drive(page).locator(".dk-error").allTextContents()).toEqual([stopped]);
    await context.close();
  });

  it("renames in place with the part before the first dot selected; the same name sends nothing", async () => {
    const scenario = buildsScenario();
    scenario.api["PATCH /api/builds/b1"] = { status: 200, body: {} };
    const { page, context, errors } = await openBuilds(scenario);
    await drive(page).locator("tr", { hasText: "game.v2.zip" }).click();
    await drive(page).locator("button", { hasText: "Rename…" }).click();
    const field = drive(page).getByLabel("New name");
    expect(await field.evaluate((el: HTMLInputElement) => el.value.slice(el.selectionStart!, el.selectionEnd!))).toBe("game");
    await field.press("Enter");
    await page.keyboard.type("x");
    expect((await ops(page, "api")).filter((o: any) => o.method === "PATCH")).toEqual([]);
    await drive(page).locator("button", { hasText: "Rename…" }).click();
    await field.fill("game.v3.zip");
    await field.press("Enter");
    await expect.poll(async () => (await ops(page, "api")).filter((o: any) => o.method === "PATCH").map((o: any) => [o.path, o.body])).toEqual([
      ["/api/builds/b1", { name: "game.v3.zip" }],
    ]);
    await drive(page).getByRole("button", { name: "Grid" }).click();
    await drive(page).locator(".build-grid").waitFor();
    expect(await page.evaluate(() => localStorage.getItem("nrv-build-view"))).toBe("grid");
    await page.screenshot({ path: join(artefacts, "builds-grid.png") });
    expect(errors).toEqual([]);
    await context.close();
  });
});
