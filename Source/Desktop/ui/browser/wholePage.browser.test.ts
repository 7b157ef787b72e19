// The whole page looked at: in each theme, every page with all its panels shown, every panel alone, what
// each panel header's buttons open, and every dialog the menu bar opens, with the fake shell answering from
// the tables in fakeAnswers/. Panels, header buttons and dialogs are found on the page as it runs, so ones
// added later are covered too. The screenshots go to the test artefacts' "whole-page" folder.
import { mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { loadAnswers } from "./fakeAnswers/index.mjs";
import { launch, openPage, pageDir, serve, welcome } from "./harness.mjs";
import { contrastOf } from "./pageTools";

let browser: Browser;
let url: string;
let close: () => void;
const folder = join(process.env.NORVANE_TEST_ARTEFACTS ?? join(tmpdir(), "norvane-test-artefacts"), "desktop-page", "whole-page");
const THEMES = ["default", "light", "gruvbox", "catppuccin"];
const VIEWPORT = { width: 1280, height: 800 };
// Wednesday 17 June 2026, 10:30 in Berlin.
const CLOCK = { timezoneId: "Europe/Berlin", fixedTime: "2026-06-17T08:30:00Z" };

beforeAll(async () => {
  const served = await serve(pageDir());
  url = served.url;
  close = () => served.server.close();
  browser = await launch();
  mkdirSync(folder, { recursive: true });
});

afterAll(async () => {
  await browser?.close();
  close?.();
});

const fileName = (text: string) =>
  text
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-|-$/g, "");

// The page after its fonts and two frames: what a person would see once it has settled.
async function settled(page: Page) {
  await page.evaluate(async () => {
    await document.fonts.ready;
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  });
}

async function shoot(page: Page, name: string) {
  await settled(page);
  await page.screenshot({ path: join(folder, `${name}.png`), animations: "disabled" });
}

// After a click at the moment `mark` (the number of calls to the shell then): whether a dialog or a menu
// shows. Waits until one does, or until the page has settled without one: the calls it made since then
// answered and nothing on it changed for ten animation frames (120 frames at the most).
function opensSomething(page: Page, mark: number): Promise<boolean> {
  return page.evaluate(
    (mark) =>
      new Promise<boolean>((done) => {
        const shown = () => document.querySelector("[role=dialog], [role=menu]") !== null;
        let changed = false;
        const observer = new MutationObserver(() => (changed = true));
        observer.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
        let still = 0;
        let frames = 0;
        const frame = () => {
          const waiting = ((window as any).__fake.answered as boolean[]).slice(mark).includes(false);
          still = changed || waiting ? 0 : still + 1;
          changed = false;
          if (shown() || still >= 10 || ++frames >= 120) {
            observer.disconnect();
            done(shown());
          } else requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
      }),
    mark,
  );
}

const dialogs = (page: Page) => page.locator("[role=dialog]");
// The menu bar's dialogs at their widths: the projects sheet and help have their own, the rest the common one.
const DIALOG_WIDTHS: Record<string, number> = { connections: 480, help: 460, settings: 440, account: 440 };
const tabs = (page: Page) => page.locator(".menu-tab-btn").allTextContents();

async function openTab(page: Page, label: string) {
  await page.locator(".menu-tab-btn", { hasText: label }).click();
  await page.locator(".panel-frame").first().waitFor();
}

// Shows every panel of the current page through the Windows menu and gives their ids.
async function showAllPanels(page: Page): Promise<string[]> {
  const menu = page.locator(".menu-dropdown");
  const entries = page.locator("[role=menuitemcheckbox]");
  const hidden = page.locator("[role=menuitemcheckbox][aria-checked=false]");
  // The menu stays open while entries are chosen; it closes on its own when the pointer is slow to reach it
  // (a loaded machine), and is opened again.
  for (let tries = 0; ; tries++) {
    if ((await menu.count()) === 0) await page.getByRole("button", { name: "Windows" }).dispatchEvent("mousedown", { button: 0 });
    await menu.hover({ timeout: 2000 }).catch(() => {});
    if ((await menu.count()) > 0 && (await entries.count()) > 0 && (await hidden.count()) === 0) break;
    expect(tries, "the Windows menu stays open").toBeLessThan(30);
    await hidden
      .first()
      .click({ timeout: 2000 })
      .catch(() => {});
  }
  await page.keyboard.press("Escape");
  await expect.poll(() => page.locator(".menu-dropdown").count()).toBe(0);
  return page.locator(".panel-frame").evaluateAll((els) => els.map((e) => e.getAttribute("data-panel")!));
}

// Closes whatever dialog is open: Escape, then its own close or cancel button.
async function closeDialogs(page: Page) {
  await page.keyboard.press("Escape");
  for (let i = 0; i < 5 && (await dialogs(page).count()) > 0; i++) {
    const d = dialogs(page).last();
    const button = d.locator(".app-modal-close, .app-modal-footer button:has-text('Cancel'), .app-modal-footer button:has-text('Close'), .app-modal-footer button:has-text('Abort')");
    if ((await button.count()) > 0) await button.first().click();
    else await page.keyboard.press("Escape");
  }
}

// A dialog fits in the window, and so do its title bar and footer.
async function checkDialog(page: Page, where: string) {
  const d = dialogs(page).last();
  const box = (await d.boundingBox())!;
  expect(box.x, where).toBeGreaterThanOrEqual(0);
  expect(box.y, where).toBeGreaterThanOrEqual(0);
  expect(box.x + box.width, where).toBeLessThanOrEqual(VIEWPORT.width);
  expect(box.y + box.height, where).toBeLessThanOrEqual(VIEWPORT.height);
  const title = await d.locator(".app-modal-title, .nrv-confirm-title").first().textContent();
  expect(title?.trim(), where).not.toBe("");
}

describe.each(THEMES)("the whole page in the %s theme", (theme) => {
  it("every page, every panel alone, what their header buttons open, and every dialog of the menu bar", async () => {
    const answers = await loadAnswers();
    const scenario = {
      status: { connected: true, daemonVersion: "0.5.1", welcome: welcome(), error: null },
      api: answers.api,
      commands: answers.commands,
      ops: answers.ops,
      backend: answers.backend,
    };
    const storage = { "nrv-settings-v2": JSON.stringify({ appTheme: theme, showMemberTimezones: true }) };
    const { page, context, errors } = await openPage(browser, url, scenario, storage, VIEWPORT, CLOCK);
    await page.locator(".panel-frame").first().waitFor();
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe(theme);
    await expect.poll(() => tabs(page)).toContain("Organization");

    const shot: string[] = [];
    const pages = await tabs(page);
    const panelsOf: Record<string, string[]> = {};
    const pageIds: Record<string, string> = {};
    for (const label of pages) {
      await openTab(page, label);
      const pageId = await page.evaluate(() => localStorage.getItem("nrv-page"));
      expect(pageId).not.toBeNull();
      pageIds[label] = pageId!;
      panelsOf[label] = await showAllPanels(page);
      const name = `${theme}--page-${fileName(label)}`;
      await shoot(page, name);
      shot.push(name);
    }

    // Each panel alone on its page: the stored layout of each page becomes one of its panels, read at
    // start, so that one load shows a panel alone on every page. A page's panels take the last rounds: the
    // last shown is the last page's last panel, the same as when the pages are gone through one by one.
    const rounds = Math.max(...pages.map((label) => panelsOf[label].length));
    const panelIn = (label: string, round: number) => panelsOf[label][round - (rounds - panelsOf[label].length)];
    for (let round = 0; round < rounds; round++) {
      const alone = pages.filter((label) => panelIn(label, round) !== undefined);
      await page.evaluate(
        (leaves) => {
          const stored = JSON.parse(localStorage.getItem("nrv-layouts") ?? "{}");
          for (const [pageId, panel] of leaves) stored.layouts[pageId] = { type: "leaf", panelId: panel };
          localStorage.setItem("nrv-layouts", JSON.stringify(stored));
        },
        alone.map((label) => [pageIds[label], panelIn(label, round)]),
      );
      await page.reload();
      for (const label of alone) {
        const panel = panelIn(label, round);
        await openTab(page, label);
        await page.locator(`.panel-frame[data-panel=${panel}]`).waitFor();
        expect(await page.locator(".panel-frame").count()).toBe(1);
        const name = `${theme}--panel-${panel}`;
        await shoot(page, name);
        shot.push(name);

        // A panel with categories or tabs of its own is looked at in each of them.
        const categories = page.locator(`.panel-frame[data-panel=${panel}] :is(.admin-cgroup, .panel-tabs) [role=tab]`);
        for (let i = 0; i < (await categories.count()); i++) {
          const category = categories.nth(i);
          const text = (await category.evaluate((el) => (el.querySelector("span") ?? el).textContent)) || String(i);
          await category.click();
          await expect.poll(() => category.getAttribute("aria-selected")).toBe("true");
          // The chosen one stays readable: its name as body text, a count beside it as a secondary figure.
          const label = category.locator("span").first();
          if ((await label.count()) > 0) expect(await contrastOf(label), `${text} in ${theme}`).toBeGreaterThanOrEqual(4.5);
          const count = category.locator(".admin-count");
          if ((await count.count()) > 0) expect(await contrastOf(count), `the count of ${text} in ${theme}`).toBeGreaterThanOrEqual(3);
          // So do the titles on the storage bar's coloured parts.
          const titles = page.locator(".admin-bigbar-part:not(.admin-bigbar-free) b");
          if (text === "Storage") await titles.first().waitFor();
          for (let t = 0; t < (await titles.count()); t++) expect(await contrastOf(titles.nth(t)), `a storage part's title in ${theme}`).toBeGreaterThanOrEqual(4.5);
          const opened = `${name}--${fileName(text)}`;
          await shoot(page, opened);
          shot.push(opened);
        }

        const buttons = page.locator(`.panel-frame[data-panel=${panel}] .panel-header-menus button`);
        const count = await buttons.count();
        for (let i = 0; i < count; i++) {
          // Named by its accessible label, else its own first text (not a highlight drawn over it).
          const text = await buttons.nth(i).evaluate((b, n) => b.getAttribute("aria-label") || b.firstChild?.textContent || String(n), i);
          const mark = await page.evaluate(() => (window as any).__fake.calls.length as number);
          await buttons.nth(i).click();
          if (await opensSomething(page, mark)) {
            const opened = `${theme}--panel-${panel}--${fileName(text)}`;
            await settled(page);
            if ((await dialogs(page).count()) > 0) await checkDialog(page, opened);
            await shoot(page, opened);
            shot.push(opened);
          }
          await closeDialogs(page);
        }
      }
    }

    // The menu bar's own dialogs: every icon button but the Windows menu, and the connections button.
    const menuButtons = page.locator(".menu-bar-icons button:not([aria-label=Windows])");
    const labels = await menuButtons.evaluateAll((els) => els.map((e) => e.getAttribute("aria-label") ?? e.textContent ?? ""));
    for (const label of labels) {
      await page.locator(`.menu-bar-icons button[aria-label="${label}"]`).click();
      // Each of them opens a dialog, however long a loaded machine takes to show it.
      await dialogs(page).first().waitFor();
      const name = `${theme}--dialog-${fileName(label)}`;
      await checkDialog(page, name);
      const width = (await dialogs(page).last().boundingBox())!.width;
      expect(width, `${name} width`).toBe(DIALOG_WIDTHS[fileName(label)]);
      await shoot(page, name);
      shot.push(name);
      await closeDialogs(page);
      await expect.poll(() => dialogs(page).count()).toBe(0);
    }

    // The page's own panels and dialogs are among what was looked at.
    expect(shot).toEqual(expect.arrayContaining([`${theme}--panel-members`, `${theme}--panel-availability`, `${theme}--dialog-settings`, `${theme}--dialog-help`]));
    expect(shot.some((s) => s.startsWith(`${theme}--panel-repo--engine-integration`))).toBe(true);
    expect(errors).toEqual([]);
    await context.close();
  }, 300_000);
});
