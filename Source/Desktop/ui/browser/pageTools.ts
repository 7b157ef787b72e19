// Helpers of the browser tests of the page's dialogs and panels: the calls the page made, answers that
// change from one call to the next, and the service's events.
import { mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Locator, Page } from "playwright-core";
import { afterAll, beforeAll, expect } from "vitest";
import { launch, pageDir, serve } from "./harness.mjs";

// Screenshots are kept as test artefacts (under the build folder when run by CTest).
export const artefact = (name: string) =>
  join(process.env.NORVANE_TEST_ARTEFACTS ?? join(tmpdir(), "norvane-test-artefacts"), "desktop-page", name);

// One served page and one browser for a test file.
export function pageSuite(): { browser(): Browser; url(): string } {
  let browser: Browser;
  let url: string;
  let close: () => void;
  beforeAll(async () => {
    const served = await serve(pageDir());
    url = served.url;
    close = () => served.server.close();
    browser = await launch();
    mkdirSync(artefact(""), { recursive: true });
  });
  afterAll(async () => {
    await browser?.close();
    close?.();
  });
  return { browser: () => browser, url: () => url };
}

export interface Call {
  command: string;
  args: any;
}

export const calls = (page: Page) => page.evaluate(() => (window as any).__fake.calls as Call[]);

// The service requests the page sent, by op name.
export const ops = async (page: Page, name: string) =>
  (await calls(page)).filter((c) => c.command === "daemon" && c.args.op.op === name).map((c) => c.args.op);

// The command lines the page ran, each as its words without "--json".
export const commandLines = async (page: Page) =>
  (await ops(page, "command")).map((op) => (op.argv as string[]).filter((a) => a !== "--json").join(" "));

// Answers `key` of the scenario's `table` ("ops", "commands" or "api") with each value in turn, the
// last one from then on.
export function answerInTurn(page: Page, table: string, key: string, answers: unknown[]) {
  return page.evaluate(
    ({ table, key, answers }) => {
      const s = (window as any).__scenario;
      s[table] ??= {};
      const queue = [...answers];
      Object.defineProperty(s[table], key, {
        configurable: true,
        enumerable: true,
        get: () => (queue.length > 1 ? queue.shift() : queue[0]),
      });
    },
    { table, key, answers },
  );
}

export const emit = (page: Page, payload: Record<string, unknown>) =>
  page.evaluate((p) => (window as any).__fake.emit("daemon-event", p), payload);

export const fail = (error: string, extra: Record<string, unknown> = {}) => ({ ok: false, error, ...extra });
export const done = (data: unknown = null) => ({ ok: true, data });

// Opens the Windows menu with the pointer over it. The menu closes by itself a second after it opens
// unless the pointer comes over it; on a loaded machine that second can pass before the pointer gets
// there, and the menu is opened again.
export async function openWindowsMenu(page: Page): Promise<void> {
  const menu = page.locator(".menu-dropdown");
  for (let attempt = 1; ; attempt++) {
    if ((await menu.count()) === 0) await page.getByRole("button", { name: "Windows" }).dispatchEvent("mousedown", { button: 0 });
    try {
      await menu.hover({ timeout: 3000 });
      if ((await menu.count()) === 1) return;
    } catch (error) {
      if (attempt === 10) throw error;
    }
    if (attempt === 10) throw new Error("the Windows menu closed before the pointer came over it, ten times");
  }
}

// Shows a panel of the current page through the Windows menu, once the layout is drawn.
export async function showPanel(page: Page, title: string): Promise<void> {
  await page.locator(".panel-frame").first().waitFor();
  await openWindowsMenu(page);
  await page.locator(".menu-dropdown-item--window", { hasText: title }).click();
  await page.keyboard.press("Escape");
}

// The contrast ratio (1 to 21) of an element's text against what lies under it: its colour and the
// opacities on the way up laid over the nearest backgrounds, translucent ones blended down to an opaque one.
export function contrastOf(target: Locator): Promise<number> {
  return target.evaluate((el) => {
    const ctx = document.createElement("canvas").getContext("2d", { willReadFrequently: true })!;
    const rgba = (colour: string) => {
      ctx.clearRect(0, 0, 1, 1);
      ctx.fillStyle = colour;
      ctx.fillRect(0, 0, 1, 1);
      const d = ctx.getImageData(0, 0, 1, 1).data;
      return [d[0], d[1], d[2], d[3] / 255];
    };
    const over = (top: number[], below: number[]) => [0, 1, 2].map((i) => top[i] * top[3] + below[i] * (1 - top[3])).concat(1);
    const layers: number[][] = [];
    let alpha = 1;
    let reachedBackground = false;
    for (let e: Element | null = el; e; e = e.parentElement) {
      const style = getComputedStyle(e);
      if (!reachedBackground) alpha *= Number(style.opacity);
      const bg = rgba(style.backgroundColor);
      if (bg[3] > 0) {
        reachedBackground = true;
        layers.push(bg);
        if (bg[3] === 1) break;
      }
    }
    const bg = layers.reduceRight((below, top) => over(top, below), [255, 255, 255, 1]);
    const text = rgba(getComputedStyle(el).color);
    const fg = over([text[0], text[1], text[2], text[3] * alpha], bg);
    const lum = (c: number[]) =>
      [0, 1, 2].map((i) => c[i] / 255).map((v) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4)).reduce((s, v, i) => s + v * [0.2126, 0.7152, 0.0722][i], 0);
    const [a, b] = [lum(fg), lum(bg)].sort((x, y) => y - x);
    return (a + 0.05) / (b + 0.05);
  });
}

// Releases the held answer of an API call ("hold" in the scenario), then waits until every call of that
// path has been answered and the page has drawn twice since.
export async function releaseApi(page: Page, method: string, path: string, answer: { status: number; body: unknown }) {
  await page.evaluate(([key, value]) => (window as any).__fake.release(key, { ok: true, data: value }), [`${method} ${path}`, answer] as const);
  const answered = () =>
    page.evaluate((p) => {
      const fake = (window as any).__fake;
      return fake.calls.every((c: any, n: number) => c.args?.op?.path !== p || fake.answered[n]);
    }, path);
  await expect.poll(answered).toBe(true);
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
}

// The computed value of one style property for each sample: [name, markup, selector of the element inside
// it]. Each sample is put into the page, read and taken out again.
export function sampleStyles(page: Page, samples: [string, string, string][], property: string): Promise<[string, string][]> {
  return page.evaluate(
    ([list, prop]) =>
      list.map(([name, html, inner]): [string, string] => {
        const host = document.createElement("div");
        host.innerHTML = html;
        document.body.append(host);
        const value = getComputedStyle(host.querySelector(inner)!).getPropertyValue(prop);
        host.remove();
        return [name, value];
      }),
    [samples, property] as const,
  );
}
