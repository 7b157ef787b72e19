// The repository panel with a large workspace, in Chromium with the fake relay answering as the service
// would: the time from navigation to the first drawn tree, the page's script heap once it is drawn, the
// time from one file's change event to its row repainted, and the frame time while scrolling an open
// folder of 1,000 files. The peer is the same page with a workspace of 100 files, measured the same
// way in the same run.
// Usage: node bench/repository_page_bench.mjs [page folder] (default: the build's page, else Source/Desktop/dist)
import { existsSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const root = resolve(fileURLToPath(new URL("..", import.meta.url)));
const { connectedScenario, launch, openPage, serve } = await import(join(root, "Source/Desktop/ui/browser/harness.mjs"));

const candidates = [process.argv[2], join(root, "build/Source/Desktop/page"), join(root, "Source/Desktop/dist")].filter(Boolean);
const dir = candidates.find((d) => existsSync(join(d, "index.html")));
if (!dir) {
  console.error("repository_page_bench: no built page (build norvane_desktop or run npm run build in Source/Desktop/ui)");
  process.exit(1);
}
const FILES = Number(process.env.FILES || 100000);
const PEER_FILES = 100;
const RUNS = Number(process.env.RUNS || 3);
const UPDATES = Number(process.env.UPDATES || 24);
const ROOT = "/work/game";

// The workspace is built inside the page (the answer is too large to pass through an init script):
// 100 folders of files plus 20 files at the top, one in twenty modified.
const generator = (files, rootPath) => `(() => {
  const madeFrom = performance.now();
  const files = [];
  const top = 20;
  const perFolder = Math.max(1, Math.ceil((${files} - top) / 100));
  for (let i = 0; i < top; i++) files.push({ path: "top-" + String(i).padStart(5, "0") + ".bin", state: "upToDate", local: true, size: 4096 + i, modifiedMs: 1.7e12, hash: "h", revision: 1 });
  for (let n = top, f = 0; n < ${files}; f++) {
    for (let k = 0; k < perFolder && n < ${files}; k++, n++) {
      files.push({ path: "Folder" + String(f).padStart(3, "0") + "/asset-" + String(k).padStart(5, "0") + ".uasset", state: n % 20 === 0 ? "modified" : "upToDate", local: true, size: 1000 + n, modifiedMs: 1.7e12, hash: "h", revision: 3 });
    }
  }
  files.sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
  const full = { ok: true, data: { files, folders: [], ignoredFolders: [], cursor: 1, watchError: null } };
  // The answer reaches the page as a posted message, copied as a structured clone: the floor of its passage.
  const cloneFrom = performance.now();
  structuredClone(full);
  window.__cloneMs = performance.now() - cloneFrom;
  window.__scenario.ops.tree = [full, { ok: true, data: { files: [], gone: [], folders: [], ignoredFolders: [] } }];
  const seen = () => {
    if (!window.__treeAt && document.querySelectorAll(".file-tree .tree-node").length > 1) window.__treeAt = performance.now();
  };
  new MutationObserver(seen).observe(document, { childList: true, subtree: true });
  window.__root = ${JSON.stringify(rootPath)};
  // The time spent making the workspace is the bench's, not the page's: it is taken off the figure.
  window.__madeIn = performance.now() - madeFrom;
})();`;

async function heapBytes(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("HeapProfiler.collectGarbage");
  await cdp.send("Performance.enable");
  const { metrics } = await cdp.send("Performance.getMetrics");
  await cdp.detach();
  return metrics.find((m) => m.name === "JSHeapUsedSize")?.value ?? NaN;
}

// The tree is virtualised: only the rows near the scroll position are in the document. The top files
// sort after the folders, so the list is scrolled to its end to have them drawn before they change.
async function showTopFiles(page) {
  await page.evaluate(async () => {
    const box = document.querySelector(".file-tree-container");
    box.scrollTop = box.scrollHeight;
    const drawn = () => document.querySelector(`.tree-node[data-node-id="${window.__root}/top-00000.bin"]`);
    for (let i = 0; i < 120 && !drawn(); i++) await new Promise((r) => requestAnimationFrame(r));
    if (!drawn()) throw new Error("the top files are not drawn at the end of the list");
  });
}

// One file's change event, answered with that file now modified: the time until its row shows the
// chip, measured to the frame after the change is in the document, and the page's own share of it:
// from the answer's arrival to the changed row in the document.
async function oneUpdate(page, index) {
  return page.evaluate(async (index) => {
    const path = "top-" + String(index).padStart(5, "0") + ".bin";
    const row = () => document.querySelector(`.tree-node[data-node-id="${window.__root}/${path}"]`);
    if (!row()) throw new Error(`${path} is not drawn`);
    const entry = { path, state: "modified", local: true, size: 4096 + index, modifiedMs: 1.7e12, hash: "h2", revision: 1 };
    window.__scenario.ops.tree = [{ ok: true, data: { files: [entry], gone: [], folders: [], ignoredFolders: [] } }];
    let answeredAt = NaN;
    let changedAt = NaN;
    const onAnswer = (e) => {
      if (Number.isNaN(answeredAt) && e.data?.kind === "reply" && e.data.value?.data?.files?.[0]?.path === path) answeredAt = performance.now();
    };
    window.addEventListener("message", onAnswer, true);
    const start = performance.now();
    window.__fake.emit("daemon-event", { event: "workspaceChanged", workspace: window.__root, paths: [path], server: false });
    await new Promise((resolve, reject) => {
      const shown = () => row()?.querySelector(".status-chip-label")?.textContent === "Modified";
      const observer = new MutationObserver(() => {
        if (!shown()) return;
        changedAt = performance.now();
        observer.disconnect();
        clearTimeout(late);
        resolve();
      });
      const late = setTimeout(() => {
        observer.disconnect();
        reject(new Error(`${path} did not show its change within 10 s`));
      }, 10000);
      observer.observe(document.body, { childList: true, subtree: true, characterData: true });
    });
    await new Promise((r) => requestAnimationFrame(() => r()));
    window.removeEventListener("message", onAnswer, true);
    return { total: performance.now() - start, page: changedAt - answeredAt };
  }, index);
}

async function scrollFrames(page) {
  return page.evaluate(async () => {
    const box = document.querySelector(".file-tree-container");
    box.scrollTop = 0;
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const toggle = document.querySelector(`.tree-node[data-node-id="${window.__root}/Folder000"] .tree-toggle`);
    toggle?.click();
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const times = [];
    let last = performance.now();
    for (let i = 0; i < 60; i++) {
      box.scrollTop += 300;
      await new Promise((r) => requestAnimationFrame(r));
      const now = performance.now();
      times.push(now - last);
      last = now;
    }
    return { times, rows: document.querySelectorAll(".file-tree .tree-node").length };
  });
}

// One page load with `files` files, its figures added to `into` unless it only warms the browser.
async function oneLoad(browser, url, files, into, warm) {
  const { context, page } = await openPage(browser, url, connectedScenario(), {}, { width: 1100, height: 760 });
  page.on("crash", () => console.error("the page crashed"));
  await context.addInitScript(generator(files, ROOT));
  await page.reload();
  await page.waitForFunction(() => window.__treeAt !== undefined, null, { timeout: 60000 });
  if (!warm) {
    into.first.push(await page.evaluate(() => window.__treeAt - window.__madeIn));
    into.clone.push(await page.evaluate(() => window.__cloneMs));
    into.heap.push(await heapBytes(page));
    await showTopFiles(page);
    for (let u = 0; u < UPDATES / RUNS; u++) {
      const { total, page: own } = await oneUpdate(page, u);
      into.updates.push(total);
      into.pageShare.push(own);
    }
    const scroll = await scrollFrames(page);
    into.frames.push(...scroll.times);
    into.rows = scroll.rows;
  }
  await context.close();
}

const med = (list) => {
  const s = [...list].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

// The two sizes take turns, so that both see the same moments of a noisy machine.
async function measureBoth(browser, url) {
  const samples = () => ({ first: [], clone: [], heap: [], updates: [], pageShare: [], frames: [], rows: 0 });
  const big = samples();
  const small = samples();
  for (let i = 0; i < RUNS + 1; i++) {
    // The first round warms the browser and the disk cache.
    await oneLoad(browser, url, FILES, big, i === 0);
    await oneLoad(browser, url, PEER_FILES, small, i === 0);
  }
  const sum = (x) => ({
    first: med(x.first),
    firstMax: Math.max(...x.first),
    clone: med(x.clone),
    heap: med(x.heap),
    update: med(x.updates),
    updateMax: Math.max(...x.updates),
    pageShare: med(x.pageShare),
    pageShareMax: Math.max(...x.pageShare),
    scroll: { median: med(x.frames), worst: Math.max(...x.frames), late: x.frames.filter((t) => t > 25).length, frames: x.frames.length, rows: x.rows },
  });
  return { big: sum(big), small: sum(small) };
}

const browser = await launch();
const served = await serve(dir);
const { big, small } = await measureBoth(browser, served.url);
await browser.close();
served.server.close();

const mb = (n) => `${(n / 1024 / 1024).toFixed(1)} MiB`;
const ms = (n) => `${n.toFixed(1)} ms`;
const ratio = (a, b) => (a / b).toFixed(2);
const verdict = (ok) => (ok ? "met" : "missed");
console.log(`repository panel, ${FILES} files beside ${PEER_FILES} files, same run (${RUNS} page loads each, page ${dir})`);
console.log(`  first tree shown (from navigation):  ${ms(big.first)} (max ${ms(big.firstMax)})  vs ${ms(small.first)}  ratio ${ratio(big.first, small.first)}  goal < 1000 ms: ${verdict(big.first < 1000)}`);
console.log(`    added by the files: ${ms(big.first - small.first)}, of which the answer's passage (structured clone) ${ms(big.clone)}`);
console.log(`  script heap once drawn:              ${mb(big.heap)}  vs ${mb(small.heap)}  (${((big.heap - small.heap) / (FILES - PEER_FILES)).toFixed(0)} bytes per added file)`);
console.log(`  one file's change to its row repainted: median ${ms(big.update)} (max ${ms(big.updateMax)})  vs ${ms(small.update)}  goal < 16 ms: ${verdict(big.update < 16)}`);
console.log(`    the page's own share (answer in to row changed): median ${ms(big.pageShare)} (max ${ms(big.pageShareMax)})  vs ${ms(small.pageShare)}`);
console.log(`    the rest is the feed's wait for the next frame, the request's round trip and the frame that shows it`);
console.log(`  scrolling an open folder of ${Math.ceil((FILES - 20) / 100)} files: median frame ${ms(big.scroll.median)}, worst ${ms(big.scroll.worst)}, ${big.scroll.late} of ${big.scroll.frames} frames over 25 ms, ${big.scroll.rows} rows in the document  vs ${ms(small.scroll.median)} (nothing to scroll)`);
console.log(`  (load average ${(await import("node:os")).loadavg()[0].toFixed(1)})`);
