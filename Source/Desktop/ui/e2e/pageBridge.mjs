// Opens the built page in Chromium with its service requests carried by a bridge to the real service;
// the shell's own dialogs answer from `shell` (operation name to answer) in the scenario.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { connectBridge } from "./serviceBridge.mjs";

const relay = readFileSync(fileURLToPath(new URL("../browser/fakeRelay.js", import.meta.url)), "utf8");

export async function openBridgedPage(browser, url, person, version, { shell = {}, storage = {}, viewport = { width: 1200, height: 760 } } = {}) {
  const context = await browser.newContext({ viewport });
  let page = null;
  const replies = [];
  const bridge = await connectBridge({
    configDir: person.configDir,
    runtimeDir: person.runtimeDir,
    clientVersion: version,
    onEvent: (event) => page?.evaluate((e) => window.__fake.emit("daemon-event", e), event).catch(() => {}),
  });
  await context.exposeFunction("__bridgeStatus", () => bridge.status());
  await context.exposeFunction("__bridgeRequest", async (op) => {
    const reply = await bridge.request(op);
    replies.push({ op, reply });
    return reply;
  });
  await context.addInitScript(
    ({ shell, storage }) => {
      window.__scenario = { bridge: true, shell };
      if (!sessionStorage.getItem("nrv-test-preset")) {
        sessionStorage.setItem("nrv-test-preset", "1");
        for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
      }
    },
    { shell, storage },
  );
  await context.addInitScript(relay);
  page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(url);
  return {
    page,
    errors,
    replies,
    setShell: (name, answer) => page.evaluate(([n, a]) => (window.__scenario.shell[n] = a), [name, answer]),
    close: async () => {
      await context.close();
      bridge.close();
    },
  };
}
