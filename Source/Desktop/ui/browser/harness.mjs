// Shared by the page's browser tests and its benchmark: serves a built page on loopback and drives
// Debian's Chromium (never a downloaded browser) with the fake relay installed.
import { readFileSync, existsSync } from "node:fs";
import { createServer } from "node:http";
import { extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = fileURLToPath(new URL(".", import.meta.url));
const relay = readFileSync(join(here, "fakeRelay.js"), "utf8");

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };
// The desktop program's content security policy, so the page is tested under the same rules.
const CSP = "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; connect-src ipc: http://ipc.localhost";

export function pageDir() {
  const dir = resolve(process.env.NORVANE_PAGE_DIR || join(here, "..", "..", "dist"));
  if (!existsSync(join(dir, "index.html"))) throw new Error(`no built page in ${dir} (set NORVANE_PAGE_DIR or run npm run build)`);
  return dir;
}

export function serve(dir) {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
    const file = normalize(join(dir, path === "/" ? "index.html" : path));
    if (!file.startsWith(dir) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    const type = TYPES[extname(file)] || "application/octet-stream";
    const headers = { "Content-Type": type, "Cache-Control": "no-store" };
    if (type === "text/html") headers["Content-Security-Policy"] = CSP;
    res.writeHead(200, headers).end(readFileSync(file));
  });
  return new Promise((ok) => server.listen(0, "127.0.0.1", () => ok({ server, url: `http://127.0.0.1:${server.address().port}/` })));
}

export function launch() {
  return chromium.launch({
    executablePath: process.env.NORVANE_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    // Chromium refuses to start its sandbox as root (CI runs as root).
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
}

// A new page with the scenario and the relay installed, and local storage preset (before the page's script runs).
// `options`: `timezoneId` (the computer's zone), `fixedTime` (what the page's clock reads; timers run on) and
// `userAgent` (the web view's user-agent text, which tells the page it runs on Windows).
export async function openPage(browser, url, scenario, storage = {}, viewport = { width: 1100, height: 700 }, options = {}) {
  const context = await browser.newContext({
    viewport,
    ...(options.timezoneId ? { timezoneId: options.timezoneId } : {}),
    ...(options.userAgent ? { userAgent: options.userAgent } : {}),
  });
  if (options.fixedTime) await context.clock.setFixedTime(options.fixedTime);
  await context.addInitScript(
    ({ scenario, storage }) => {
      window.__scenario = scenario;
      if (!sessionStorage.getItem("nrv-test-preset")) {
        sessionStorage.setItem("nrv-test-preset", "1");
        for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
      }
    },
    { scenario, storage },
  );
  await context.addInitScript(relay);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(url);
  return { context, page, errors };
}

export const SERVER = "https://studio.example";

export function welcome(overrides = {}) {
  return {
    ok: true,
    protocol: 2,
    daemonVersion: "0.5.1",
    servers: [{ host: SERVER, user: "ada", signedIn: true, remembered: true }],
    workspaces: [{ root: "/work/game", project: "Game", projectId: "p 1", host: SERVER, user: "ada", missing: false }],
    ...overrides,
  };
}

// A signed-in administrator on a server with the organisation features on.
export function connectedScenario({ name = "Studio", role = "admin", organizationEnabled = true, welcomeValue = welcome() } = {}) {
  return {
    status: { connected: true, daemonVersion: "0.5.1", welcome: welcomeValue, error: null },
    ops: { subscribe: { ok: true, data: null }, transfers: { ok: true, data: { active: [] } } },
    api: {
      "GET /api/account": { status: 200, body: { handle: "ada", displayName: "Ada", role, hasAvatar: false } },
      "GET /api/preferences": { status: 200, body: { name, organizationEnabled } },
      "GET /api/members?project=p%201": { status: 200, body: { members: [] } },
      "GET /api/admin/limits": { status: 200, body: { storage: { warn: false } } },
    },
    commands: {
      settings: { code: 0, ok: true, data: { allowUncheckedEdits: false }, error: null },
      "trust-policy": { code: 0, ok: true, data: { caDisabled: false }, error: null },
    },
  };
}
