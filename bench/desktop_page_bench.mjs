// The desktop page's budget: its Brotli-compressed size (as the desktop program embeds it) and the time
// from navigation to the connected shell (panels drawn) in Chromium with a warm fake backend, beside a
// bare page that draws one element from a module script, measured the same way in the same run.
// Usage: node bench/desktop_page_bench.mjs [page folder] (default: the build's page, else Source/Desktop/dist)
import { mkdtempSync, readdirSync, readFileSync, statSync, writeFileSync, mkdirSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";
import { fileURLToPath } from "node:url";

const root = resolve(fileURLToPath(new URL("..", import.meta.url)));
const { connectedScenario, launch, openPage, serve } = await import(join(root, "Source/Desktop/ui/browser/harness.mjs"));

const candidates = [process.argv[2], join(root, "build/Source/Desktop/page"), join(root, "Source/Desktop/dist")].filter(Boolean);
const dir = candidates.find((d) => existsSync(join(d, "index.html")));
if (!dir) {
  console.error("desktop_page_bench: no built page (build norvane_desktop or run npm run build in Source/Desktop/ui)");
  process.exit(1);
}
const RUNS = Number(process.env.RUNS || 15);
const GOAL_MS = 150;

function files(folder) {
  return readdirSync(folder).flatMap((name) => {
    const p = join(folder, name);
    return statSync(p).isDirectory() ? files(p) : [p];
  });
}

const sizes = { html: 0, js: 0, css: 0, svg: 0 };
let raw = 0;
for (const f of files(dir)) {
  const bytes = readFileSync(f);
  raw += bytes.length;
  const packed = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  const kind = f.split(".").pop();
  sizes[kind in sizes ? kind : "html"] += packed;
}
const total = Object.values(sizes).reduce((a, b) => a + b, 0);

// The peer: a bare page with one module script that draws one element.
const bare = mkdtempSync(join(tmpdir(), "norvane-bare-page-"));
mkdirSync(join(bare, "assets"));
writeFileSync(join(bare, "index.html"), '<!doctype html><html><head><script type="module" src="./assets/b.js"></script></head><body><div id="root"></div></body></html>');
writeFileSync(join(bare, "assets", "b.js"), 'const d = document.createElement("div"); d.className = "panel-frame"; document.getElementById("root").append(d);');

const probe = `(() => {
  const seen = () => { if (!window.__drawnAt && document.querySelector(".panel-frame")) window.__drawnAt = performance.now(); };
  new MutationObserver(seen).observe(document, { childList: true, subtree: true });
})();`;

async function measure(browser, url) {
  const times = [];
  for (let i = 0; i < RUNS + 2; i++) {
    const { context, page } = await openPage(browser, url, connectedScenario());
    await context.addInitScript(probe);
    await page.reload();
    await page.waitForFunction(() => window.__drawnAt !== undefined, null, { timeout: 10000 });
    const t = await page.evaluate(() => window.__drawnAt);
    await context.close();
    if (i >= 2) times.push(t); // the first two warm the browser and the disk cache
  }
  times.sort((a, b) => a - b);
  return { median: times[Math.floor(times.length / 2)], min: times[0], max: times.at(-1) };
}

const browser = await launch();
const page = await serve(dir);
const peer = await serve(bare);
const shellTime = await measure(browser, page.url);
const bareTime = await measure(browser, peer.url);
await browser.close();
page.server.close();
peer.server.close();

const kb = (n) => `${(n / 1024).toFixed(1)} KiB`;
console.log(`desktop page: ${dir}`);
console.log(`  compressed (Brotli 11): ${kb(total)} of ${kb(raw)} raw  [script ${kb(sizes.js)}, style ${kb(sizes.css)}, icons ${kb(sizes.svg)}, html ${kb(sizes.html)}]`);
console.log(`  load -> connected shell: median ${shellTime.median.toFixed(1)} ms (min ${shellTime.min.toFixed(1)}, max ${shellTime.max.toFixed(1)}; ${RUNS} runs), goal < ${GOAL_MS} ms`);
console.log(`  bare page, same run:     median ${bareTime.median.toFixed(1)} ms (min ${bareTime.min.toFixed(1)}, max ${bareTime.max.toFixed(1)})`);
console.log(`  ratio shell / bare: ${(shellTime.median / bareTime.median).toFixed(2)}`);
console.log(`  goal ${shellTime.median < GOAL_MS ? "met" : "missed"} (load average ${(await import("node:os")).loadavg()[0].toFixed(1)})`);
