// Helpers of the browser tests of the page's dialogs and panels: the calls the page made, answers that
// change from one call to the next, and the service's events.
import { mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll } from "vitest";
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

// Shows a panel of the current page through the Windows menu, once the layout is drawn.
export async function showPanel(page: Page, title: string): Promise<void> {
  await page.locator(".panel-frame").first().waitFor();
  await page.getByRole("button", { name: "Windows" }).dispatchEvent("mousedown", { button: 0 });
  await page.locator(".menu-dropdown-item--window", { hasText: title }).click();
  await page.keyboard.press("Escape");
}
