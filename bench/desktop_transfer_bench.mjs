// A build of 1 GiB uploaded and downloaded through the desktop page's road (the built page in Chromium,
// its service requests carried by a bridge double over the real service connection, the transfer store
// following the service's events, the panel listing the build and marking it saved) beside the same
// through plain service requests as the command line's service serves them (buildUpload, buildDownload,
// waiting for the transfer's last event), against the test server on loopback, in the same run.
// Usage: NORVANE_BIN=... NORVANE_TESTSERVER=... node bench/desktop_transfer_bench.mjs [page folder]
// (SIZE_MIB sets the build's size, ROUNDS the rounds per road; the roads alternate.)
import { createHash } from "node:crypto";
import { closeSync, existsSync, linkSync, mkdirSync, openSync, readFileSync, rmSync, writeSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const root = resolve(fileURLToPath(new URL("..", import.meta.url)));
const ui = join(root, "Source/Desktop/ui");
const { launch, serve } = await import(join(ui, "browser/harness.mjs"));
const { startStudio } = await import(join(ui, "e2e/studio.mjs"));
const { connectBridge } = await import(join(ui, "e2e/serviceBridge.mjs"));
const { openBridgedPage } = await import(join(ui, "e2e/pageBridge.mjs"));

const candidates = [process.argv[2], join(root, "build/Source/Desktop/page"), join(root, "Source/Desktop/dist")].filter(Boolean);
const pageFolder = candidates.find((d) => existsSync(join(d, "index.html")));
if (!pageFolder) {
  console.error("desktop_transfer_bench: no built page (build norvane_desktop or run npm run build in Source/Desktop/ui)");
  process.exit(1);
}
const SIZE = Number(process.env.SIZE_MIB || 1024) * 1024 * 1024;
const ROUNDS = Number(process.env.ROUNDS || 2);

// Pseudo-random bytes (no run of repeats the transport could shrink), written once.
function makeFile(path, size) {
  const fd = openSync(path, "w");
  const block = Buffer.alloc(8 * 1024 * 1024);
  let x = 0x9e3779b9;
  for (let i = 0; i < block.length; i += 4) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    block.writeUInt32LE(x >>> 0, i);
  }
  const digest = createHash("sha256");
  for (let left = size, n = 0; left > 0; n++) {
    const part = block.subarray(0, Math.min(block.length, left));
    part.writeUInt32LE(n, 0);
    writeSync(fd, part);
    digest.update(part);
    left -= part.length;
  }
  closeSync(fd);
  return digest.digest("hex");
}

const sha256File = (path) => createHash("sha256").update(readFileSync(path)).digest("hex");
const mbps = (bytes, ms) => bytes / 1e6 / (ms / 1000);

const studio = await startStudio();
const served = await serve(pageFolder);
const browser = await launch();
const results = { page: { up: [], down: [] }, service: { up: [], down: [] } };
try {
  const work = join(studio.root, "bench");
  mkdirSync(work, { recursive: true });
  const source = join(work, "build.zip");
  const digest = makeFile(source, SIZE);

  // The plain road: one connection, the requests, the transfer's last event.
  // A transfer's last event may come before the reply that names it, so both sides wait for the other.
  const ended = new Map();
  const waiting = new Map();
  const service = await connectBridge({
    configDir: studio.ann.configDir,
    runtimeDir: studio.ann.runtimeDir,
    clientVersion: studio.version,
    onEvent: (e) => {
      if (e.event !== "transfer" || !e.done) return;
      ended.set(e.id, e);
      waiting.get(e.id)?.(e);
    },
  });
  await service.request({ op: "subscribe", workspaces: "all" });
  const server = service.welcome.servers[0].host;
  const endOf = (id) => (ended.has(id) ? Promise.resolve(ended.get(id)) : new Promise((ok) => waiting.set(id, ok)));
  const api = async (method, path) => (await service.request({ op: "api", server, method, path })).data.body;
  const removeBuilds = async () => {
    for (const b of (await api("GET", "/api/builds")).builds) await api("DELETE", `/api/builds/${encodeURIComponent(b.id)}`);
  };

  async function serviceRound(round) {
    const name = `plain-${round}.zip`;
    let t = performance.now();
    const up = await service.request({ op: "buildUpload", server, from: source, name, platform: "linux" });
    if (!up.ok) throw new Error(JSON.stringify(up));
    const upEnd = await endOf(up.data.transfer);
    if (upEnd.error) throw new Error(upEnd.error);
    const build = (await api("GET", "/api/builds")).builds.find((b) => b.name === name);
    results.service.up.push(performance.now() - t);
    const to = join(work, `plain-${round}.out`);
    t = performance.now();
    const down = await service.request({ op: "buildDownload", server, build: build.id, sha256: build.sha256, name, to });
    if (!down.ok) throw new Error(JSON.stringify(down));
    const downEnd = await endOf(down.data.transfer);
    if (downEnd.error) throw new Error(downEnd.error);
    results.service.down.push(performance.now() - t);
    if (sha256File(to) !== digest) throw new Error("the downloaded build differs");
    rmSync(to);
    await removeBuilds();
  }

  // The page's road: the buttons of the build drive, the list and the saved mark.
  async function pageRound(round) {
    const to = join(work, `page-${round}.out`);
    const named = join(work, `page-${round}.zip`);
    rmSync(named, { force: true });
    // The upload takes the file's name as the build's name.
    linkSync(source, named);
    const opened = await openBridgedPage(browser, served.url, studio.ann, studio.version, { shell: { "shell:dialog.open": named, "shell:dialog.save": to } });
    const { page } = opened;
    await page.locator(".menu-bar-tabs [role=tab]", { hasText: "Organization" }).click();
    const drive = page.locator(".panel-frame[data-panel=builds]");
    await drive.locator(".build-empty").waitFor();
    const row = drive.locator("tbody tr:not(.dk-row--xfer)", { hasText: `page-${round}.zip` });
    let t = performance.now();
    await drive.locator("button", { hasText: "Upload Build…" }).click();
    await row.waitFor({ timeout: 0 });
    results.page.up.push(performance.now() - t);
    await row.click();
    t = performance.now();
    await drive.locator(".dk-toolbar button", { hasText: "Download" }).click();
    await row.locator("text=✓ Saved").waitFor({ timeout: 0 });
    results.page.down.push(performance.now() - t);
    if (opened.errors.length) throw new Error(opened.errors.join("\n"));
    await opened.close();
    if (sha256File(to) !== digest) throw new Error("the downloaded build differs");
    rmSync(to);
    rmSync(named);
    await removeBuilds();
  }

  await removeBuilds();
  for (let round = 0; round < ROUNDS; round++) {
    // Alternate which road goes first, so neither always meets a warm or a cold cache.
    if (round % 2 === 0) {
      await pageRound(round);
      await serviceRound(round);
    } else {
      await serviceRound(round);
      await pageRound(round);
    }
  }
  service.close();
} finally {
  await browser.close();
  served.server.close();
  studio.stop();
}

const best = (list) => Math.min(...list);
const line = (label, list) => `${label.padEnd(34)} ${(SIZE / 2 ** 20).toFixed(0)} MiB  best ${best(list).toFixed(0)} ms  ${mbps(SIZE, best(list)).toFixed(1)} MB/s  (runs: ${list.map((v) => v.toFixed(0)).join(", ")} ms)`;
console.log(line("upload, page road", results.page.up));
console.log(line("upload, service requests", results.service.up));
console.log(line("download, page road", results.page.down));
console.log(line("download, service requests", results.service.down));
console.log(`page / service time: upload ${(best(results.page.up) / best(results.service.up)).toFixed(3)}, download ${(best(results.page.down) / best(results.service.down)).toFixed(3)}`);
