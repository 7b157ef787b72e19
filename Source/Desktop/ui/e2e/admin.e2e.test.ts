// The build drive and the administration page against the real background service and test server: a
// build uploaded, listed and downloaded with its digest checked; a backup made and downloaded; an account
// that lost the administrator role sees the server's refusals in the panels.
import { createHash, randomBytes } from "node:crypto";
import { mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launch, pageDir, serve } from "../browser/harness.mjs";
import { openBridgedPage } from "./pageBridge.mjs";
import { Person, startStudio } from "./studio.mjs";

let browser: Browser;
let url: string;
let closePage: () => void;
let studio: Awaited<ReturnType<typeof startStudio>>;

beforeAll(async () => {
  studio = await startStudio();
  const served = await serve(pageDir());
  url = served.url;
  closePage = () => served.server.close();
  browser = await launch();
});

afterAll(async () => {
  await browser?.close();
  closePage?.();
  studio?.stop();
});

// An entry of the test server's request record.
interface ServerRequest {
  seq: number;
  method: string;
  route: string;
  status: number;
}

const sha256 = (path: string) => createHash("sha256").update(readFileSync(path)).digest("hex");
const pageTab = (page: Page, name: string) => page.locator(".menu-bar-tabs [role=tab]", { hasText: name }).click();
// Whether each account read the page sent has been answered, in the order sent.
const accountReads = (page: Page): Promise<boolean[]> =>
  page.evaluate(() => {
    const fake = (window as any).__fake;
    return fake.calls.flatMap((c: any, i: number) => (c.command === "daemon" && c.args.op.path === "/api/account" ? [fake.answered[i]] : []));
  });

describe("page against the real service", () => {
  it("uploads a build, lists it and downloads it with the same digest", async () => {
    const out = join(studio.root, "out");
    const downloads = join(studio.root, "downloads");
    mkdirSync(out, { recursive: true });
    mkdirSync(downloads, { recursive: true });
    const file = join(out, "Game-1.0.zip");
    writeFileSync(file, randomBytes(3 * 1024 * 1024 + 17));
    const saved = join(downloads, "Game-1.0.zip");
    const opened = await openBridgedPage(browser, url, studio.ann, studio.version, { shell: { "shell:dialog.open": file, "shell:dialog.save": saved } });
    const { page } = opened;
    await pageTab(page, "Organization");
    const drive = page.locator(".panel-frame[data-panel=builds]");
    await drive.locator("button", { hasText: "Upload Build…" }).click();
    await drive.locator("tbody tr:not(.dk-row--xfer)", { hasText: "Game-1.0.zip" }).waitFor();
    await expect.poll(() => drive.locator(".dk-footer").textContent()).toContain("1 build");
    await drive.locator("tbody tr:not(.dk-row--xfer)", { hasText: "Game-1.0.zip" }).click();
    await drive.locator(".dk-toolbar button", { hasText: "Download" }).click();
    await drive.locator("tbody tr", { hasText: "Game-1.0.zip" }).locator("text=✓ Saved").waitFor();
    expect(sha256(saved)).toBe(sha256(file));
    expect(await drive.locator(".dk-error").count()).toBe(0);
    expect(opened.errors).toEqual([]);
    await opened.close();
  });

  it("makes a backup of a project and downloads it", async () => {
    studio.ann.run(["addproject", "Moon"]);
    const saved = join(studio.root, "downloads", "moon.nrvbak");
    const opened = await openBridgedPage(browser, url, studio.ann, studio.version, {
      shell: { "shell:dialog.save": saved },
      storage: { "nrv-admin-category": "backups" },
    });
    const { page } = opened;
    await pageTab(page, "Administration");
    await page.locator(".admin-panel select[aria-label='Project to back up'] option", { hasText: "Moon" }).waitFor({ state: "attached" });
    await page.locator("button", { hasText: "Back Up Now" }).click();
    await page.locator(".dk-footer", { hasText: "Backed up as " }).waitFor();
    await page.locator("button", { hasText: "Download…" }).click();
    await page.locator(".dk-footer", { hasText: `Saved ${saved}.` }).waitFor();
    expect(statSync(saved).size).toBeGreaterThan(0);
    // The list read again after the backup may still be on its way when the download ends.
    const listed = () =>
      opened.replies
        .filter((r) => r.op.op === "api" && r.op.path === "/api/admin/backups" && r.op.method === "GET")
        .at(-1)
        ?.reply.data.body.backups.map((b: { projectName: string }) => b.projectName);
    await expect.poll(listed).toEqual(["Moon"]);
    expect(opened.errors).toEqual([]);
    await opened.close();
  });

  it("a backup job interrupted by a server restart says so", async () => {
    await studio.control("POST", "/_control/files", { jobPolls: 1000 });
    // The backup's request reaches the server a while after the page shows it leaving: an interruption
    // sent before the server holds the job would find nothing to interrupt.
    await studio.control("POST", "/_control/faults", { method: "POST", path: "/api/admin/backups", delayMs: 500 });
    const opened = await openBridgedPage(browser, url, studio.ann, studio.version, { storage: { "nrv-admin-category": "backups" } });
    const { page } = opened;
    try {
      await pageTab(page, "Administration");
      await page.locator(".admin-panel select[aria-label='Project to back up'] option", { hasText: "Moon" }).waitFor({ state: "attached" });
      const since = (await studio.control("GET", "/_control/requests")).requests.at(-1)?.seq ?? 0;
      await page.locator("button", { hasText: "Back Up Now" }).click();
      await page.locator(".dk-footer", { hasText: "Backing up Moon…" }).waitFor();
      // Interrupted only once the server holds the job.
      await expect
        .poll(async () => {
          const { requests } = await studio.control("GET", `/_control/requests?since=${since}`);
          return requests.some((r: ServerRequest) => r.method === "POST" && r.route === "/api/admin/backups" && r.status < 300);
        }, { timeout: 30000 })
        .toBe(true);
      await studio.control("POST", "/_control/files", { interruptJobs: true });
      await page.locator(".dk-error", { hasText: "The server restarted before it finished. Try again." }).waitFor();
      expect(await page.locator("button", { hasText: "Back Up Now" }).isDisabled()).toBe(false);
      expect(opened.errors).toEqual([]);
    } finally {
      await studio.control("POST", "/_control/files", { jobPolls: 0 });
      await studio.control("DELETE", "/_control/faults");
      await opened.close();
    }
  });

  it("an account that is no longer an administrator sees the refusals in the panels", async () => {
    await studio.control("POST", "/_control/accounts", { handle: "@bo", password: "bo-password-1", role: "admin", displayName: "Bo" });
    const bo = new Person(studio.ann.norvane, studio.root, "bo");
    bo.run(["login", "--server", studio.server.http, "--user", "@bo"], { NORVANE_PASSWORD: "bo-password-1" });
    await bo.serve();
    try {
      const opened = await openBridgedPage(browser, url, bo, studio.version, { storage: { "nrv-admin-category": "users" } });
      const { page } = opened;
      await page.locator(".menu-bar-tabs [role=tab]", { hasText: "Administration" }).waitFor();
      const sent = (await accountReads(page)).length;
      await pageTab(page, "Administration");
      await page.locator(".admin-box", { hasText: "Ann" }).waitFor();
      // Switching pages reads the account again. Answered after the role change, that read takes the page
      // off Administration, as it should; the refusals are seen only while the page still counts Bo an
      // administrator, so the role changes once the read is answered.
      await expect
        .poll(async () => {
          const reads = await accountReads(page);
          return reads.length > sent && reads.every(Boolean);
        }, { timeout: 30000 })
        .toBe(true);
      studio.ann.run(["setrole", "@bo", "member"]);
      for (const [category, error] of [
        ["Storage", ".bl-err--block"],
        ["Users", ".admin-note"],
        ["Backups", ".dk-error"],
      ]) {
        await page.locator(".admin-cgroup [role=tab]", { hasText: category }).click();
        // A panel's note says it is loading ("Loading people…") until its read is answered.
        await expect
          .poll(async () => {
            const text = (await page.locator(error).first().textContent()) ?? "";
            return text.length > 0 && !text.endsWith("…");
          })
          .toBe(true);
      }
      const refused = () => opened.replies.filter((r) => r.op.op === "api" && r.reply.data?.status === 403).map((r) => r.op.path);
      await expect.poll(refused).toEqual(expect.arrayContaining(["/api/admin/stats", "/api/admin/users", "/api/admin/backups"]));
      expect(await page.locator(".bl-err--block").count()).toBe(0);
      expect(opened.errors).toEqual([]);
      await opened.close();
    } finally {
      bo.stopService();
    }
  });
});
