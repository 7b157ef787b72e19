// The built page in Chromium with the fake relay: start-up states, banners, menu bar and pages, the
// settings and help dialogs, docking and resetting the layout, text from the server shown as text, and
// screenshots of the shell in every theme (kept as test artefacts).
import { mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { loadAnswers } from "./fakeAnswers/index.mjs";
import { connectedScenario, launch, openPage, pageDir, serve, SERVER, welcome } from "./harness.mjs";
import { openWindowsMenu, sampleStyles } from "./pageTools";

let browser: Browser;
let url: string;
let close: () => void;
// Screenshots are kept as test artefacts (under the build folder when run by CTest).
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

const banners = (page: Page) => page.locator(".app-banner .app-banner-text").allTextContents();
const calls = (page: Page) => page.evaluate(() => (window as any).__fake.calls as { command: string; args: any }[]);
const opCount = (page: Page, op: string, path?: string) =>
  calls(page).then((c) => c.filter((x) => x.command === "daemon" && x.args.op.op === op && (!path || x.args.op.path === path)).length);
// Pushes one service event the way the bridge does: as the payload of "daemon-event".
const emit = (page: Page, event: string, payload: Record<string, unknown>) =>
  page.evaluate((p) => (window as any).__fake.emit("daemon-event", p), { ...payload, event });

describe("start-up", () => {
  it.each([
    { name: "service starting", status: "pending", banner: "Norvane's background service is starting…" },
    { name: "service unreachable", status: { connected: false, error: "the Norvane daemon didn't answer", welcome: null }, banner: "the Norvane daemon didn't answer" },
  ])("$name: the banner says so and the page area stays empty", async ({ status, banner }) => {
    const { page, context, errors } = await openPage(browser, url, { ...connectedScenario(), status });
    await expect.poll(() => banners(page)).toEqual([banner]);
    expect(await page.locator(".app-banner").getAttribute("role")).toBe("alert");
    expect(await page.locator(".menu-bar-tabs [role=tab]").count()).toBe(0);
    expect(await page.locator(".layout-root > *").count()).toBe(0);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("connected: the layout shows, one subscription; a reconnect keeps the layout and reads the account again", async () => {
    const { page, context, errors } = await openPage(browser, url, connectedScenario());
    await page.locator(".panel-frame[data-panel=repo]").waitFor();
    expect(await page.locator(".panel-frame").evaluateAll((els) => els.map((e) => e.getAttribute("data-panel")))).toEqual(["repo", "history"]);
    await expect.poll(() => banners(page)).toEqual([]);
    expect(await opCount(page, "subscribe")).toBe(1);
    await expect.poll(() => opCount(page, "api", "/api/account")).toBeGreaterThan(0);
    const accountReads = await opCount(page, "api", "/api/account");

    await emit(page, "disconnected", { event: "disconnected" });
    await expect.poll(() => banners(page)).toEqual(["Reconnecting to Norvane's background service…"]);
    expect(await page.locator(".panel-frame").count()).toBe(2);
    await emit(page, "unreachable", { event: "unreachable", message: "the Norvane daemon didn't start within 10 s" });
    await expect.poll(() => banners(page)).toEqual(["Reconnecting to Norvane's background service… the Norvane daemon didn't start within 10 s"]);

    await emit(page, "connected", { event: "connected", welcome: welcome() });
    await expect.poll(() => banners(page)).toEqual([]);
    expect(await opCount(page, "subscribe")).toBe(2);
    await expect.poll(() => opCount(page, "api", "/api/account")).toBeGreaterThan(accountReads);
    // A welcome event alone is no new connection.
    await emit(page, "welcome", { event: "welcome", ...welcome() });
    expect(await opCount(page, "subscribe")).toBe(2);
    // The connections dialog is never asked for on a reconnect (signed in here anyway).
    expect(errors).toEqual([]);
    await context.close();
  });

  it("signed out: no tabs, an empty page area, the Sign In button and the sign-in banner", async () => {
    const signedOut = welcome({ servers: [{ host: SERVER, user: "ada", signedIn: false, remembered: false }] });
    const { page, context } = await openPage(browser, url, connectedScenario({ welcomeValue: signedOut }));
    await expect.poll(() => banners(page)).toEqual(["You aren't signed in to studio.example."]);
    expect(await page.locator(".menu-bar-server-btn").textContent()).toBe("Sign In");
    expect(await page.locator(".menu-bar-server-btn--offline").count()).toBe(1);
    expect(await page.locator(".layout-root > *").count()).toBe(0);
    expect(await page.locator(".app-banner-action").textContent()).toBe("Sign In");
    await context.close();
  });

  it("every throttled sign-in counts its wait down in the banner, also a second one of the same length", async () => {
    const signedOut = welcome({ servers: [{ host: SERVER, user: "ada", signedIn: false, remembered: true }] });
    const { page, context } = await openPage(browser, url, connectedScenario({ welcomeValue: signedOut }));
    await expect.poll(() => banners(page)).toEqual(["You aren't signed in to studio.example."]);
    // Time stands still until the test moves it.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    const throttled = { host: SERVER, signedIn: false, retryAfter: 2 };
    const waiting = (s: number) => [`Too many sign-in attempts at studio.example. Signing back in on its own in ${s} s.`];
    for (const round of [1, 2]) {
      await emit(page, "server", throttled);
      await expect.poll(() => banners(page), { message: `throttle ${round}` }).toEqual(waiting(2));
      await page.clock.runFor(1000);
      await expect.poll(() => banners(page)).toEqual(waiting(1));
      await page.clock.runFor(1000);
      await expect.poll(() => banners(page)).toEqual(["You aren't signed in to studio.example."]);
    }
    await context.close();
  });

  it("a stored choice of no workspace keeps the placeholder although workspaces exist", async () => {
    const { page, context } = await openPage(browser, url, connectedScenario(), { "norvane-current-workspace": "-" });
    await page.locator(".workspace-empty").waitFor();
    expect(await page.locator(".panel-frame").count()).toBe(0);
    await context.close();
  });

  it("signed in without a workspace: the placeholder offers Open Projects", async () => {
    const { page, context } = await openPage(browser, url, connectedScenario({ welcomeValue: welcome({ workspaces: [] }) }));
    await page.locator(".workspace-empty").waitFor();
    expect(await page.locator(".workspace-empty-label").textContent()).toBe("You don't have a project selected.");
    expect(await page.locator(".workspace-empty-action").textContent()).toBe("Open Projects");
    await context.close();
  });
});

describe("menu bar and pages", () => {
  it("offers the pages the session allows and switches between them", async () => {
    const { page, context } = await openPage(browser, url, connectedScenario());
    await expect.poll(() => page.locator(".menu-tab-btn").allTextContents()).toEqual(["Revision Control", "Organization", "Administration"]);
    expect(await page.locator(".menu-tab-btn--active").textContent()).toBe("Revision Control");
    await page.getByRole("tab", { name: "Organization" }).click();
    await expect
      .poll(() => page.locator(".panel-frame").evaluateAll((els) => els.map((e) => e.getAttribute("data-panel"))))
      .toEqual(["availability", "builds", "members"]);
    expect(await page.evaluate(() => localStorage.getItem("nrv-page"))).toBe("organization");
    expect(await page.locator(".menu-bar-server-name").textContent()).toBe("Studio");
    // Until the preferences are read again the session's flags are false, so a stored server page gives way.
    await page.reload();
    await expect.poll(() => page.locator(".menu-tab-btn--active").textContent()).toBe("Revision Control");
    await context.close();
  });

  it("a member without organisation features sees no tabs", async () => {
    const { page, context } = await openPage(browser, url, connectedScenario({ role: "member", organizationEnabled: false }), { "nrv-page": "administration" });
    await page.locator(".panel-frame[data-panel=repo]").waitFor();
    expect(await page.locator(".menu-tab-btn").count()).toBe(0);
    await expect.poll(() => page.evaluate(() => localStorage.getItem("nrv-page"))).toBe("revision");
    // Only an administrator reads the hosting limits.
    await expect.poll(() => opCount(page, "api", "/api/preferences")).toBeGreaterThan(0);
    expect(await opCount(page, "api", "/api/admin/limits")).toBe(0);
    await context.close();
  });

  it("the Windows menu shows and hides panels and stays open", async () => {
    const { page, context } = await openPage(browser, url, connectedScenario());
    await page.locator(".panel-frame[data-panel=repo]").waitFor();
    await openWindowsMenu(page);
    const entries = page.locator(".menu-dropdown-item--window");
    expect(await entries.allTextContents()).toEqual(["•Repository", "•History", "\u00a0Device Management", "\u00a0Console"]);
    await entries.nth(3).click();
    await expect.poll(() => page.locator(".panel-frame").count()).toBe(3);
    expect(await page.locator(".menu-dropdown").count()).toBe(1);
    await entries.nth(3).click();
    await expect.poll(() => page.locator(".panel-frame").count()).toBe(2);
    await page.keyboard.press("Escape");
    await expect.poll(() => page.locator(".menu-dropdown").count()).toBe(0);
    await context.close();
  });

  it("draws the window controls on Linux when the shell has no frame of its own", async () => {
    const { page, context } = await openPage(browser, url, connectedScenario());
    await page.getByRole("button", { name: "Minimize" }).waitFor();
    for (const name of ["Minimize", "Maximize", "Close"]) await page.getByRole("button", { name }).click();
    // A click's call reaches the shell after the click returns: wait for the last one.
    const shellCalls = async () => (await calls(page)).map((c) => c.command).filter((c) => c.startsWith("shell:window."));
    await expect
      .poll(shellCalls)
      .toEqual(expect.arrayContaining(["shell:window.minimize", "shell:window.toggleMaximize", "shell:window.close"]));
    await context.close();
  });

  // 940 px is the window's smallest width.
  it.each([
    { width: 1280, name: "Studio", centred: true, system: "Linux" },
    { width: 1100, name: "Studio", centred: false, system: "Linux" },
    { width: 940, name: "Studio", centred: false, system: "Linux" },
    { width: 1280, name: "Northern Lights Interactive – Build and Asset Server", centred: false, system: "Linux" },
    { width: 940, name: "Northern Lights Interactive – Build and Asset Server", centred: false, system: "Linux" },
    // On Windows the buttons sit at the left end.
    { width: 940, name: "Northern Lights Interactive – Build and Asset Server", centred: false, system: "Windows", userAgent: "Mozilla/5.0 (Windows NT 10.0; Win64; x64)" },
  ])("in a $width px window on $system with the server $name the page tabs stay clear of the buttons at the ends, each label on one line", async ({ width, name, centred, userAgent }) => {
    const { page, context } = await openPage(browser, url, connectedScenario({ name }), {}, { width, height: 700 }, { userAgent });
    await page.locator(".menu-tab-btn").nth(2).waitFor();
    await page.locator(".menu-bar-server-name", { hasText: name }).waitFor();
    const boxes = await page.evaluate(() => {
      const box = (e: Element) => {
        const r = e.getBoundingClientRect();
        return { left: r.left, right: r.right, label: e.getAttribute("aria-label") ?? "" };
      };
      return {
        tabs: box(document.querySelector(".menu-bar-tabs")!),
        ends: [...document.querySelectorAll(".menu-bar button:not([role=tab])")].map(box),
        bar: box(document.querySelector(".menu-bar")!),
        // The lines each tab's label takes, by the distinct tops of its text's boxes.
        lines: [...document.querySelectorAll(".menu-tab-btn")].map((tab) => {
          const tops = new Set<number>();
          const walker = document.createTreeWalker(tab, NodeFilter.SHOW_TEXT);
          for (let text = walker.nextNode(); text; text = walker.nextNode()) {
            const range = document.createRange();
            range.selectNodeContents(text);
            for (const r of range.getClientRects()) if (r.width > 0) tops.add(Math.round(r.top));
          }
          return tops.size;
        }),
      };
    });
    expect(boxes.lines).toEqual([1, 1, 1]);
    expect(boxes.ends.length).toBe(8);
    for (const end of boxes.ends) expect(end.right <= boxes.tabs.left || end.left >= boxes.tabs.right, `${end.label} under the tabs`).toBe(true);
    expect(Math.max(...boxes.ends.map((e) => e.right))).toBeLessThanOrEqual(boxes.bar.right);
    if (centred) expect(Math.abs((boxes.tabs.left + boxes.tabs.right) / 2 - width / 2)).toBeLessThan(1);
    await context.close();
  });
});

describe("dialogs", () => {
  it("settings: the theme applies at once and survives a reload; a refused service setting shows its message", async () => {
    const scenario = connectedScenario();
    scenario.commands["trust-policy --disable-ca"] = { code: 1, ok: false, data: null, error: "the trust store is read-only" };
    scenario.cli = { found: { path: "/usr/local/bin/norvane", version: "0.5.1" }, compatible: true };
    const { page, context } = await openPage(browser, url, scenario);
    await page.getByRole("button", { name: "Settings" }).click();
    await page.locator(".app-modal-title", { hasText: "Settings" }).waitFor();
    // The command-line program is installed already.
    await page.getByRole("button", { name: "Reinstall CLI" }).waitFor();
    await page.locator("#set-theme").selectOption("gruvbox");
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe("gruvbox");
    await page.locator("#set-ca").click({ force: true });
    await page.locator(".settings-error", { hasText: "the trust store is read-only" }).waitFor();
    expect(await page.locator("#set-ca").isChecked()).toBe(false);
    const argv = (await calls(page)).filter((c) => c.args?.op?.op === "command").map((c) => c.args.op.argv.join(" "));
    expect(argv).toContain("trust-policy --disable-ca --json");
    expect(await page.locator(".app-modal-footer button").textContent()).toBe("Done");
    await page.keyboard.press("Escape");
    await expect.poll(() => page.locator(".app-modal").count()).toBe(0);
    await page.reload();
    await expect.poll(() => page.evaluate(() => document.documentElement.dataset.theme)).toBe("gruvbox");
    await context.close();
  });

  it("settings: a switch reached with the keyboard shows that it has the focus, in the dark and the light theme", async () => {
    for (const theme of ["default", "light"]) {
      const storage = { "nrv-settings-v2": JSON.stringify({ appTheme: theme }) };
      const { page, context } = await openPage(browser, url, connectedScenario(), storage);
      await page.getByRole("button", { name: "Settings" }).click();
      await page.locator(".app-modal-title", { hasText: "Settings" }).waitFor();
      await page.locator("#set-theme").focus();
      await page.keyboard.press("Tab");
      expect(await page.evaluate(() => document.activeElement?.id)).toBe("set-server-names");
      const ring = (id: string) =>
        page.locator(`#${id} + .nrv-toggle-track`).evaluate((track) => {
          const style = getComputedStyle(track);
          return { style: style.outlineStyle, width: style.outlineWidth };
        });
      expect(await ring("set-server-names"), theme).toEqual({ style: "solid", width: "1px" });
      // Only the focused one.
      expect((await ring("set-member-zones")).style, theme).toBe("none");
      await page.screenshot({ path: join(artefacts, `settings-switch-focus-${theme}.png`) });
      await context.close();
    }
  });

  it.each([
    { dialog: "Settings", closer: ".app-modal-footer button" },
    { dialog: "Help", closer: ".app-modal-close" },
  ])("$dialog, opened and closed with the keyboard, gives the focus back to its menu-bar button", async ({ dialog, closer }) => {
    const { page, context } = await openPage(browser, url, connectedScenario());
    const opener = page.getByRole("button", { name: dialog, exact: true });
    await opener.focus();
    await page.keyboard.press("Enter");
    await page.locator(".app-modal-title", { hasText: dialog }).waitFor();
    await page.locator(closer).focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => page.locator("[role=dialog]").count()).toBe(0);
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe(dialog);
    await context.close();
  });

  it.each([
    { closed: "the file menu, with Escape", dialog: false },
    { closed: "a prompt opened from the file menu, with Escape", dialog: true },
  ])("$closed gives the focus back to the file table, where the arrow keys go on", async ({ dialog }) => {
    const answers = await loadAnswers();
    const scenario = { status: { connected: true, daemonVersion: "0.5.1", welcome: welcome(), error: null }, api: answers.api, commands: answers.commands, ops: answers.ops, backend: answers.backend };
    const { page, context } = await openPage(browser, url, scenario);
    const row = page.locator(".tree-node", { hasText: "Scratch" });
    await row.click();
    await row.click({ button: "right" });
    await page.locator(".context-menu").waitFor();
    if (dialog) {
      await page.locator(".context-menu-item", { hasText: "New Folder" }).click();
      await page.locator("[role=dialog] input").waitFor();
    }
    await page.keyboard.press("Escape");
    await expect.poll(() => page.locator("[role=dialog], .context-menu").count()).toBe(0);
    expect(await page.evaluate(() => document.activeElement?.className)).toBe("file-tree-container");
    await page.keyboard.press("ArrowDown");
    await expect.poll(() => page.locator(".tree-node--focused .tree-label").textContent()).toBe("Shared");
    await context.close();
  });

  it("account while signed out: the placeholder is centred hint text with room above and below", async () => {
    const signedOut = welcome({ servers: [{ host: SERVER, user: "ada", signedIn: false, remembered: false }] });
    const { page, context } = await openPage(browser, url, connectedScenario({ welcomeValue: signedOut }));
    await page.locator(".app-banner").first().waitFor();
    // The first connection opens the connections dialog for a signed-out user; close it first (it may
    // open just after the banner shows).
    await page.locator(".app-modal").waitFor();
    await page.keyboard.press("Escape");
    await expect.poll(() => page.locator(".app-modal").count()).toBe(0);
    await page.getByRole("button", { name: "Account" }).click();
    const placeholder = page.locator(".app-modal-placeholder");
    await placeholder.waitFor();
    const look = await placeholder.evaluate((el) => {
      const probe = document.createElement("span");
      probe.style.color = "var(--menu-hint)";
      document.body.append(probe);
      const hint = getComputedStyle(probe).color;
      probe.remove();
      const s = getComputedStyle(el);
      return { colourIsHint: s.color === hint, fontSize: s.fontSize, textAlign: s.textAlign, paddingTop: s.paddingTop, paddingBottom: s.paddingBottom, marginLeft: s.marginLeft };
    });
    expect(look).toEqual({ colourIsHint: true, fontSize: "11px", textAlign: "center", paddingTop: "22px", paddingBottom: "24px", marginLeft: "4px" });
    await page.screenshot({ path: join(artefacts, "account-signed-out.png") });
    await context.close();
  });

  it("help: questions open one by one and the footer names the version", async () => {
    const { page, context } = await openPage(browser, url, connectedScenario());
    await page.getByRole("button", { name: "Help" }).click();
    const questions = page.locator(".help-faq-question");
    expect(await questions.count()).toBe(6);
    expect(await page.locator(".help-faq-answer").count()).toBe(0);
    await questions.nth(1).click();
    await questions.nth(4).click();
    expect(await page.locator(".help-faq-answer p").count()).toBe(3);
    expect(await questions.nth(1).getAttribute("aria-expanded")).toBe("true");
    expect(await page.locator(".help-footnote").textContent()).toBe("Norvane 0.5.1");
    await page.screenshot({ path: join(artefacts, "help-dialog.png") });
    await page.locator(".app-modal-footer button", { hasText: "Close" }).click();
    await expect.poll(() => page.locator(".app-modal").count()).toBe(0);
    await context.close();
  });
});

describe("keyboard in an open dialog", () => {
  // Where the focus is: inside the open dialog, or else which control of the page behind it.
  const focusAt = (page: Page) =>
    page.evaluate(() => {
      const el = document.activeElement as HTMLElement | null;
      if (!el || el === document.body) return "nothing";
      if (el.closest(".app-modal")) return "dialog";
      return `behind: ${el.getAttribute("aria-label") ?? el.textContent?.trim() ?? el.tagName}`;
    });

  it.each(["Help", "Settings", "Account"])("%s: Tab and Enter never reach the menu bar or the panels behind it", async (name) => {
    const { page, context, errors } = await openPage(browser, url, connectedScenario());
    await page.locator(".panel-frame[data-panel=repo]").waitFor();
    await page.getByRole("button", { name, exact: true }).click();
    await page.locator(".app-modal").waitFor();
    const title = await page.locator(".app-modal-title").textContent();
    const seen = new Set<string>();
    for (let i = 0; i < 25; i++) {
      await page.keyboard.press("Tab");
      const at = await focusAt(page);
      if (at !== "nothing") seen.add(at);
    }
    expect([...seen]).toEqual(["dialog"]);
    // Enter on whatever has the focus now acts in the dialog, never behind it: no other dialog, no other page.
    await page.keyboard.press("Shift+Tab");
    if ((await focusAt(page)) !== "dialog") await page.keyboard.press("Enter");
    expect(await page.locator(".menu-tab-btn--active").textContent()).toBe("Revision Control");
    expect(await page.locator(".app-modal-title").allTextContents()).toEqual([title]);
    // Closing gives the focus back to the button that opened the dialog.
    await page.keyboard.press("Escape");
    await expect.poll(() => page.locator(".app-modal").count()).toBe(0);
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe(name);
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe("shared dialog parts", () => {
  // Dialog parts every dialog shares, drawn with the page's whole style sheet: [name, markup, selector, property, value].
  const LOOKS: [string, string, string, string, string][] = [
    ["hint size", `<div class="app-modal"><div class="app-modal-body"><p>a</p><p class="nrv-hint">h</p></div></div>`, ".nrv-hint", "font-size", "10.5px"],
    ["hint colour", `<div class="app-modal"><div class="app-modal-body"><p>a</p><p class="nrv-hint">h</p></div></div>`, ".nrv-hint", "color", "var(--menu-hint)"],
    ["meta label", `<div class="nrv-meta"><div class="nrv-meta-item"><span class="nrv-meta-label">Date</span></div></div>`, ".nrv-meta-label", "color", "var(--menu-hint)"],
    ["meta label case", `<div class="nrv-meta"><div class="nrv-meta-item"><span class="nrv-meta-label">Date</span></div></div>`, ".nrv-meta-label", "text-transform", "none"],
    ["meta value", `<div class="nrv-meta"><div class="nrv-meta-item"><span class="nrv-meta-value">3</span></div></div>`, ".nrv-meta-value", "font-size", "11px"],
    ["menu layer", `<div class="context-menu-overlay"></div>`, ".context-menu-overlay", "z-index", "500"],
    ["menu width", `<div class="context-menu"></div>`, ".context-menu", "min-width", "150px"],
    ["menu padding", `<div class="context-menu"></div>`, ".context-menu", "padding-top", "6px"],
    ["menu radius", `<div class="context-menu"></div>`, ".context-menu", "border-top-left-radius", "5px"],
    ["menu gutter", `<div class="context-menu"><div class="context-menu-item"><span class="context-menu-gutter"></span></div></div>`, ".context-menu-gutter", "width", "26px"],
    ["menu icon", `<div class="context-menu"><div class="context-menu-item"><span class="context-menu-gutter"><img class="context-menu-icon" src="assets/add.svg"></span></div></div>`, ".context-menu-icon", "width", "11px"],
    ["menu tail", `<div class="context-menu"><div class="context-menu-item"><span class="context-menu-tail"></span></div></div>`, ".context-menu-tail", "width", "34px"],
    ["menu separator", `<div class="context-menu"><div class="context-menu-separator"></div></div>`, ".context-menu-separator", "margin", "3px 4px"],
    ["prompt label", `<div class="move-rename-form"><label class="name-prompt-label">Path</label></div>`, ".name-prompt-label", "font-size", "12px"],
    ["prompt hint", `<div class="move-rename-form"><p class="name-prompt-hint">h</p></div>`, ".name-prompt-hint", "font-size", "12px"],
    ["prompt error size", `<div class="move-rename-form"><p class="name-prompt-error">e</p></div>`, ".name-prompt-error", "font-size", "12px"],
    ["prompt error colour", `<div class="move-rename-form"><p class="name-prompt-error">e</p></div>`, ".name-prompt-error", "color", "var(--c-e08080)"],
    ["file row icon", `<div class="revision-file-list"><div class="revision-file-row"><img class="revision-file-icon" src="assets/file.svg"></div></div>`, ".revision-file-icon", "width", "11px"],
    ["file row type", `<div class="revision-file-list"><div class="revision-file-row revision-file-row--added"><span class="revision-file-type">(Added)</span></div></div>`, ".revision-file-type", "color", "var(--menu-hint)"],
    ["selected file row", `<div class="revision-file-list"><div class="revision-file-row revision-file-row--selected"></div></div>`, ".revision-file-row", "background-color", "var(--bg-menu-hover)"],
    ["left-out file row", `<div class="revision-file-list"><div class="revision-file-row submit-file-row--excluded"></div></div>`, ".revision-file-row", "opacity", "0.45"],
    ["refusal reason", `<div class="revision-file-list"><div class="revision-file-row"><div class="submit-file-reason">r</div></div></div>`, ".submit-file-reason", "font-size", "11px"],
  ];

  it("hints, meta fields, the context menu, name prompts and file rows look the same wherever they are used", async () => {
    const { page, context } = await openPage(browser, url, connectedScenario());
    await page.locator(".panel-frame[data-panel=repo] .file-tree-container").waitFor();
    const got = await page.evaluate(
      (looks) =>
        looks.map(([name, html, inner, prop, want]) => {
          const host = document.createElement("div");
          host.innerHTML = html;
          document.body.append(host);
          const probe = document.createElement("span");
          probe.style.color = want.startsWith("var(") ? want : "";
          host.append(probe);
          const expected = want.startsWith("var(") ? getComputedStyle(probe).color : want;
          const value = getComputedStyle(host.querySelector(inner)!).getPropertyValue(prop);
          host.remove();
          return [name, value === expected ? "as stated" : `${value} (not ${expected})`];
        }),
      LOOKS,
    );
    expect(Object.fromEntries(got)).toEqual(Object.fromEntries(LOOKS.map(([name]) => [name, "as stated"])));
    await context.close();
  });
});

describe("text selection", () => {
  // [name, markup, selector, whether its text can be selected]
  const SAMPLES: [string, string, string, boolean][] = [
    ["history description", `<table class="history-table"><tbody><tr><td>1287</td><td>Cave level</td></tr></tbody></table>`, "td:last-child", true],
    ["member status", `<div class="member-row"><div class="member-status">Painting skies</div></div>`, ".member-status", true],
    ["revision file path", `<div class="revision-file-list"><button class="revision-file-row"><span class="revision-file-path">Art/a.png</span></button></div>`, ".revision-file-path", true],
    ["help answer", `<div class="help-faq-answer"><p>a</p></div>`, "p", true],
    ["history date", `<table class="history-table"><tbody><tr><td>2026-06-17</td><td>Cave level</td></tr></tbody></table>`, "td:first-child", false],
    ["panel title", `<div class="panel-header"><span class="panel-title">History</span></div>`, ".panel-title", false],
  ];

  it("only the texts meant to be copied can be selected", async () => {
    const { page, context } = await openPage(browser, url, connectedScenario());
    await page.locator(".panel-frame[data-panel=history]").waitFor();
    const styles = await sampleStyles(page, SAMPLES.map(([name, html, inner]) => [name, html, inner]), "user-select");
    const got = styles.map(([name, value]) => [name, value !== "none"]);
    expect(Object.fromEntries(got)).toEqual(Object.fromEntries(SAMPLES.map(([name, , , selectable]) => [name, selectable])));
    await context.close();
  });
});

// The smallest window with a split dragged as far as it goes: the narrow panel keeps every header button
// inside its header, and the file table scrolls sideways rather than drawing its columns over each other.
describe("a panel as narrow as a split allows", () => {
  it.each([
    { ratio: 0.15, narrow: "repo" },
    { ratio: 0.85, narrow: "history" },
  ])("$narrow at ratio $ratio in a 940 px window", async ({ ratio }) => {
    const answers = await loadAnswers();
    const scenario = { status: { connected: true, daemonVersion: "0.5.1", welcome: welcome(), error: null }, api: answers.api, commands: answers.commands, ops: answers.ops, backend: answers.backend };
    const leaf = (panelId: string) => ({ type: "leaf", panelId });
    const layouts = { versions: { revision: 1, organization: 3, administration: 2 }, layouts: { revision: { type: "split", direction: "horizontal", ratio, first: leaf("repo"), second: leaf("history") } } };
    const { page, context } = await openPage(browser, url, scenario, { "nrv-layouts": JSON.stringify(layouts) }, { width: 940, height: 600 });
    await page.locator(".tree-node").nth(3).waitFor();
    await page.locator(".panel-header-menu").nth(2).waitFor();
    await page.screenshot({ path: join(artefacts, `narrow-panel-${ratio}.png`) });
    const found = await page.evaluate(() => {
      const box = (e: Element) => e.getBoundingClientRect();
      const menus = [...document.querySelectorAll(".panel-frame")].flatMap((frame) => {
        const header = box(frame.querySelector(".panel-header")!);
        const panel = box(frame);
        return [...frame.querySelectorAll(".panel-header-menu")].map((m) => {
          const b = box(m);
          return { menu: m.textContent, inside: b.top >= header.top && b.bottom <= header.bottom && b.right <= panel.right && b.width > 0 };
        });
      });
      const cols = [...document.querySelectorAll(".file-tree-header-col")].map(box);
      const overlapping = cols.some((c, i) => i > 0 && c.left < cols[i - 1].right - 0.5);
      const name = box(document.querySelectorAll(".tree-node .tree-node-main")[1]).width;
      return { menus, overlapping, name };
    });
    for (const m of found.menus) expect(m.inside, `${m.menu} inside its header`).toBe(true);
    expect(found.overlapping, "file table columns over each other").toBe(false);
    expect(found.name, "room for a file's name").toBeGreaterThanOrEqual(120);
    await context.close();
  });
});

describe("panel tabs", () => {
  it.each(["default", "light"])("%s: the active tab keeps its look while the pointer is over it", async (theme) => {
    const storage = { "nrv-settings-v2": JSON.stringify({ appTheme: theme }) };
    const { page, context } = await openPage(browser, url, connectedScenario(), storage);
    const active = page.locator(".panel-tab--active");
    await active.waitFor();
    // Without the fade, so each look is read as it ends.
    await page.addStyleTag({ content: "* { transition: none !important; }" });
    const look = () => active.evaluate((el) => `${getComputedStyle(el).backgroundColor} ${getComputedStyle(el).boxShadow}`);
    await page.mouse.move(0, 300);
    const resting = await look();
    await active.hover();
    expect(await active.evaluate((el) => el.matches(":hover"))).toBe(true);
    expect(await look()).toBe(resting);
    await context.close();
  });
});

describe("docking", () => {
  it("dragging History onto the top of Repository docks it there; Reset Windows restores the default", async () => {
    const { page, context } = await openPage(browser, url, connectedScenario());
    await page.locator(".panel-frame[data-panel=repo]").waitFor();
    const edge = await page.locator(".panel-frame[data-panel=history] .panel-edge--top").boundingBox();
    await page.mouse.move(edge!.x + edge!.width / 2, edge!.y + 2);
    await page.mouse.down();
    const zone = await page.locator(".panel-frame[data-panel=repo] .drop-zone--top").boundingBox();
    await page.mouse.move(zone!.x + zone!.width / 2, zone!.y + 10, { steps: 5 });
    await page.locator(".drag-ghost").waitFor();
    expect(await page.locator(".drop-zone--active").count()).toBe(1);
    await page.screenshot({ path: join(artefacts, "docking-drag.png") });
    await page.mouse.up();
    await expect.poll(() => page.locator(".layout-root > .split--vertical").count()).toBe(1);
    const stored = JSON.parse((await page.evaluate(() => localStorage.getItem("nrv-layouts")))!);
    expect(stored.layouts.revision).toEqual({
      type: "split",
      direction: "vertical",
      ratio: 0.5,
      first: { type: "leaf", panelId: "history" },
      second: { type: "leaf", panelId: "repo" },
    });
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByRole("button", { name: "Reset Windows" }).click();
    await expect.poll(() => page.locator(".layout-root > .split:not(.split--vertical)").count()).toBe(1);
    expect(await page.locator(".app-modal").count()).toBe(0);
    await context.close();
  });
});

describe("docking when the release comes at once", () => {
  // The pointer passes from one drop zone into another and the button is released before the page has
  // drawn again (both input events queued together on a busy page): the panel docks where it was dropped.
  it("docks onto the zone entered last, not the one the page showed last", async () => {
    const { page, context } = await openPage(browser, url, connectedScenario());
    await page.locator(".panel-frame[data-panel=repo]").waitFor();
    const edge = await page.locator(".panel-frame[data-panel=history] .panel-edge--top").boundingBox();
    await page.mouse.move(edge!.x + edge!.width / 2, edge!.y + 2);
    await page.mouse.down();
    const top = await page.locator(".panel-frame[data-panel=repo] .drop-zone--top").boundingBox();
    await page.mouse.move(top!.x + top!.width / 2, top!.y + 10, { steps: 5 });
    await page.locator(".panel-frame[data-panel=repo] .drop-zone--top.drop-zone--active").waitFor();
    await page.evaluate(() => {
      const left = document.querySelector(".panel-frame[data-panel=repo] .drop-zone--left")!;
      left.dispatchEvent(new MouseEvent("mouseover", { bubbles: true, relatedTarget: document.body }));
      window.dispatchEvent(new MouseEvent("mouseup", { bubbles: true }));
    });
    await page.mouse.up();
    const stored = () => page.evaluate(() => JSON.parse(localStorage.getItem("nrv-layouts")!).layouts.revision);
    await expect.poll(stored).toEqual({
      type: "split",
      direction: "horizontal",
      ratio: 0.5,
      first: { type: "leaf", panelId: "history" },
      second: { type: "leaf", panelId: "repo" },
    });
    await context.close();
  });
});

describe("drag ghost", () => {
  it("a second drag never shows the ghost where the first one ended; it follows the pointer from its first move", async () => {
    const { page, context } = await openPage(browser, url, connectedScenario());
    await page.locator(".panel-frame[data-panel=repo]").waitFor();
    const ghostAt = () => page.locator(".drag-ghost").evaluateAll((els) => els.map((e) => [Math.round(e.getBoundingClientRect().left), Math.round(e.getBoundingClientRect().top)]));
    const edge = async () => (await page.locator(".panel-frame[data-panel=history] .panel-edge--top").boundingBox())!;
    // A first drag that ends over nothing: the layout stays.
    let e = await edge();
    await page.mouse.move(e.x + e.width / 2, e.y + 2);
    await page.mouse.down();
    await page.mouse.move(e.x + e.width / 2 + 30, e.y + 200, { steps: 3 });
    await page.mouse.up();
    expect(await ghostAt()).toEqual([]);
    // The second press, somewhere else, before any move.
    e = await edge();
    const x = Math.round(e.x + 20);
    const y = Math.round(e.y + 2);
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.locator(".panel-frame--dragging").waitFor();
    for (const [left, top] of await ghostAt()) expect([left, top]).toEqual([x - 40, y - 10]);
    await page.mouse.move(x + 10, y + 40);
    await expect.poll(ghostAt).toEqual([[x + 10 - 40, y + 40 - 10]]);
    await page.mouse.up();
    await context.close();
  });
});

describe("server text", () => {
  it("names and messages with markup are shown as text", async () => {
    const markup = `<img src=x onerror="window.__pwned=1"><b>bold</b>`;
    const scenario = connectedScenario({ name: markup });
    const { page, context } = await openPage(browser, url, scenario);
    await expect.poll(() => page.locator(".menu-bar-server-name").textContent()).toBe(markup);
    await emit(page, "notice", { event: "notice", level: "warning", message: `${markup} is full` });
    await emit(page, "unreachable", { event: "unreachable", message: markup });
    await emit(page, "disconnected", { event: "disconnected" });
    await expect.poll(() => banners(page)).toContain(`${markup} is full`);
    await expect.poll(() => banners(page)).toContain(`Reconnecting to Norvane's background service… ${markup}`);
    expect(await page.locator(".app-banners img, .app-banners b, .menu-bar b").count()).toBe(0);
    expect(await page.evaluate(() => (window as any).__pwned)).toBeUndefined();
    await context.close();
  });
});

describe("themes", () => {
  // The resolved table the theme rules must give (a difference of one in a channel is rounding).
  const RESOLVED: Record<string, Record<string, string>> = {
    "--bg-app": { default: "#1a1a1a", light: "#fbfbfb", gruvbox: "#1f2223", catppuccin: "#1b1c2a" },
    "--bg-panel": { default: "#303030", light: "#ececec", gruvbox: "#282828", catppuccin: "#24273a" },
    "--text-primary": { default: "#ececec", light: "#262626", gruvbox: "#ebdbb2", catppuccin: "#cad3f5" },
    "--bg-selected": { default: "#5680c2", light: "#2b84e0", gruvbox: "#d65d0e", catppuccin: "#8aadf4" },
    "--status-pale-green": { default: "#b7e0ae", light: "#05250c", gruvbox: "#d4ce8d", catppuccin: "#cbe3d8" },
  };

  it.each(["default", "light", "gruvbox", "catppuccin"])("%s: the shell in its colours (screenshot kept)", async (theme) => {
    const storage = { "nrv-settings-v2": JSON.stringify({ appTheme: theme }) };
    const { page, context } = await openPage(browser, url, connectedScenario(), storage);
    await page.locator(".panel-frame[data-panel=history]").waitFor();
    await emit(page, "notice", { event: "notice", level: "warning", message: "The server will restart for maintenance at 18:00." });
    await page.locator(".app-banner").first().waitFor();
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe(theme);
    const values = await page.evaluate(
      (names) => {
        const probe = document.createElement("div");
        document.body.append(probe);
        const out: Record<string, string> = {};
        for (const n of names) {
          probe.style.color = `var(${n})`;
          out[n] = getComputedStyle(probe).color;
        }
        probe.remove();
        return out;
      },
      Object.keys(RESOLVED),
    );
    for (const [name, byTheme] of Object.entries(RESOLVED)) {
      const want = byTheme[theme].match(/[0-9a-f]{2}/g)!.map((h) => parseInt(h, 16));
      const got = values[name].match(/\d+/g)!.slice(0, 3).map(Number);
      got.forEach((c, i) => expect(Math.abs(c - want[i]), `${name} in ${theme}`).toBeLessThanOrEqual(1));
    }
    await page.screenshot({ path: join(artefacts, `shell-${theme}.png`) });
    await context.close();
  });

  it("light: every heading text takes the heading grey, other text stays primary", async () => {
    const storage = { "nrv-settings-v2": JSON.stringify({ appTheme: "light" }) };
    const { page, context } = await openPage(browser, url, connectedScenario(), storage);
    await page.locator(".panel-frame[data-panel=history]").waitFor();
    // Each sample: the markup around the heading, and the selector of the heading inside it.
    const samples: [string, string, string][] = [
      ["root folder label", `<div class="tree-node tree-node--root"><span class="tree-label">/work/game</span></div>`, ".tree-label"],
      ["calendar week title", `<span class="avail-week-title">Week 25</span>`, ".avail-week-title"],
      ["bold text of an empty build view", `<div class="build-empty"><b>No builds</b></div>`, "b"],
      ["bold text of a panel footer", `<div class="dk-footer"><b>5</b> people</div>`, "b"],
      ["graph card version", `<div class="graph-card"><div class="graph-card-version">12</div></div>`, ".graph-card-version"],
      ["revision author", `<div class="revision-modal-identity"><div class="revision-modal-name">Ada</div></div>`, ".revision-modal-name"],
      ["project name", `<div class="project-row"><div class="project-row-fields"><span class="project-row-name">Game</span></div></div>`, ".project-row-name"],
      ["account name", `<div class="account-identity"><span class="account-identity-name">Ada</span></div>`, ".account-identity-name"],
      ["device name", `<div class="device-line"><span class="device-line-name">ada-desk</span></div>`, ".device-line-name"],
      ["panel title", `<div class="panel-header"><span class="panel-title">History</span></div>`, ".panel-title"],
      ["dialog title", `<div class="app-modal"><span class="app-modal-title">Help</span></div>`, ".app-modal-title"],
    ];
    const colours = await sampleStyles(page, samples, "color");
    expect(Object.fromEntries(colours)).toEqual(Object.fromEntries(samples.map(([name]) => [name, "rgb(77, 81, 87)"])));
    const [[, plain]] = await sampleStyles(page, [["plain footer text", `<div class="dk-footer"><span>people</span></div>`, "span"]], "color");
    expect(plain).not.toBe("rgb(77, 81, 87)");
    await context.close();
  });
});
