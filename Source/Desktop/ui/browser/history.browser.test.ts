// The built page in Chromium with the fake relay: the history panel's paging, search and revision
// details, the revision graph, rollback, and the devices panel.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { connectedScenario, openPage, SERVER, welcome } from "./harness.mjs";
import { artefact, commandLines, emit, ops, pageSuite, releaseApi, showPanel } from "./pageTools";

const suite = pageSuite();

const LOG = "/api/projects/p%201/log?limit=50";
const revision = (n: number, author = "ada") => ({
  number: n,
  author,
  at: "2026-06-18T09:05:00Z",
  description: n === 50 ? `A long description ${"x".repeat(130)}` : `Change ${n}`,
});
const page50 = { status: 200, body: { revisions: Array.from({ length: 50 }, (_, i) => revision(50 - i, i % 2 ? "bo" : "ada")) } };
const rows = (page: Page) => page.locator(".history-table tbody tr:not(.history-row--status) td:nth-child(1)").allTextContents();
const status = (page: Page) => page.locator(".history-row--status").textContent();
// The answer of `log` for Content/f1.uasset, as the revision graph asks for it.
const f1History = (entries: object[]) => ({ code: 0, ok: true, error: null, data: { histories: { "Content/f1.uasset": entries } } });

function historyScenario() {
  const s = connectedScenario();
  s.api[`GET ${LOG}`] = page50;
  s.api[`GET ${LOG}&before=1`] = { status: 200, body: { revisions: [] } };
  s.api["GET /api/members?project=p%201"] = {
    status: 200,
    body: { members: [{ handle: "ada", displayName: "Ada" }, { handle: "bo", displayName: "Bo Lindqvist" }] },
  };
  const changes = (from: number, to: number) =>
    Array.from({ length: to - from + 1 }, (_, i) => ({ seq: from + i, op: ["add", "edit", "delete", "rename"][(from + i) % 4], path: `Content/f${from + i}.uasset` }));
  s.api["GET /api/projects/p%201/revisions/49"] = {
    status: 200,
    body: { number: 49, author: "bo", at: "2026-06-18T09:05:00Z", description: "Change 49", changes: changes(1, 3), more: true },
  };
  s.api["GET /api/projects/p%201/revisions/49?after=3"] = { status: 200, body: { changes: changes(4, 5), more: true } };
  s.api["GET /api/projects/p%201/revisions/49?after=5"] = { status: 200, body: { changes: changes(6, 6), more: false } };
  s.api["GET /api/projects/p%201/revisions/2"] = {
    status: 200,
    body: { number: 2, author: "ada", at: "2026-06-18T09:05:00Z", description: "Second", changes: changes(1, 1), more: false },
  };
  return s;
}

describe("history panel switched off on one server", () => {
  it("is read again from the other server once the page turns to one of its workspaces", async () => {
    const SOUTH = "https://south.example";
    const s = historyScenario();
    const lists = {
      servers: [...s.status.welcome.servers, { host: SOUTH, user: "ada", signedIn: true, remembered: true }],
      workspaces: [{ root: "/work/moon", project: "Moon", projectId: "p2", host: SOUTH, user: "ada", missing: false }],
    };
    s.status.welcome.servers = lists.servers;
    s.api[`GET ${LOG}`] = { status: 403, body: { error: "History is switched off on this server.", code: "not-enabled" } };
    s.api["GET /api/projects/p2/log?limit=50"] = page50;
    const { page, context, errors } = await openPage(suite.browser(), suite.url(), s);
    const off = page.locator(".panel-frame[data-panel=history] .panel-off p");
    await expect.poll(() => off.textContent()).toBe("History is switched off on this server.");
    await page.screenshot({ path: artefact("history-off-on-first-server.png") });
    // The first server's workspace is unlinked: the page turns to the other server's.
    await emit(page, { event: "welcome", ...lists });
    await expect.poll(() => rows(page).then((r) => r.length)).toBe(50);
    expect(await off.count()).toBe(0);
    expect((await ops(page, "api")).filter((op) => op.path === "/api/projects/p2/log?limit=50").map((op) => op.server)).toEqual([SOUTH]);
    await page.screenshot({ path: artefact("history-read-from-other-server.png") });
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe("history panel", () => {
  it("pages into the past, searches the loaded rows, and opens a revision with all its changes", async () => {
    const s = historyScenario();
    const { page, context, errors } = await openPage(suite.browser(), suite.url(), s);
    await expect.poll(() => rows(page).then((r) => r.length)).toBe(50);
    expect((await rows(page)).slice(0, 2)).toEqual(["50", "49"]);
    const first = page.locator(".history-table tbody tr").first();
    expect(await first.locator("td").nth(3).getAttribute("title")).toBe(`A long description ${"x".repeat(130)}`);
    expect((await first.locator("td").nth(3).textContent())!.endsWith("…")).toBe(true);
    expect(await page.locator(".history-table tbody tr").nth(1).locator(".history-author-name").textContent()).toBe("Bo Lindqvist");
    // Exactly 50 rows: older ones may exist; a search hides the button and filters the loaded rows only.
    expect(await status(page)).toBe("Load older revisions");
    await page.getByLabel("Search").fill("lindqvist");
    await expect.poll(() => rows(page).then((r) => r.length)).toBe(25);
    expect(await page.locator(".history-load-more").count()).toBe(0);
    await page.getByLabel("Search").fill("");
    await page.getByRole("button", { name: "Load older revisions" }).click();
    await expect.poll(() => page.locator(".history-load-more").count()).toBe(0);
    // The button goes as the older page is asked for; "Loading…" stays until its answer is in.
    await expect.poll(() => status(page)).toBe("");
    expect(await rows(page).then((r) => r.length)).toBe(50);

    await page.locator(".history-table tbody tr").nth(1).getByRole("button", { name: "Open revision details" }).click();
    await expect.poll(() => page.locator(".app-modal-title").textContent()).toBe("Revision 49");
    expect(await page.locator(".nrv-meta-value").allTextContents()).toEqual(["49", "2026-06-18 09:05", "6"]);
    expect(await page.locator(".revision-file-type").allTextContents()).toEqual(["(Edited)", "(Deleted)", "(Moved)", "(Added)", "(Edited)", "(Deleted)"]);
    const revisionReads = (await ops(page, "api")).filter((o) => o.path.includes("/revisions/49")).map((o) => o.path);
    expect(revisionReads).toEqual(["/api/projects/p%201/revisions/49", "/api/projects/p%201/revisions/49?after=3", "/api/projects/p%201/revisions/49?after=5"]);
    const graphButton = page.getByRole("button", { name: "Show in graph view" });
    const revert = page.getByRole("button", { name: "Revert selected files" });
    expect([await graphButton.isDisabled(), await revert.isDisabled()]).toEqual([true, true]);
    await page.locator(".revision-file-row").nth(0).click();
    await page.locator(".revision-file-row").nth(2).click({ modifiers: ["Control"] });
    expect([await graphButton.isDisabled(), await revert.isDisabled()]).toEqual([true, false]);
    await page.screenshot({ path: artefact("history-revision-details.png") });

    // Rollback runs once per file; the second fails: the message names what was already rolled back.
    s.commands["rollback -- //Content/f3.uasset 49"] = { code: 1, ok: false, data: null, error: "Content/f3.uasset is checked out by bo." };
    await page.evaluate((c) => ((window as any).__scenario.commands = c), s.commands);
    await revert.click();
    expect(await page.locator(".nrv-confirm-text").textContent()).toBe(
      "Reverting will submit one new revision for each of the 2 selected files, restoring them to how they were at revision 49.",
    );
    await page.getByRole("button", { name: "I am sure" }).click();
    await expect.poll(() => page.locator(".app-modal-footer .nrv-hint--warning").textContent()).toBe(
      "Rolling back Content/f3.uasset failed: Content/f3.uasset is checked out by bo. Already rolled back, each as a revision of its own: Content/f1.uasset.",
    );
    expect((await commandLines(page)).filter((l) => l.startsWith("rollback"))).toEqual([
      "rollback -- //Content/f1.uasset 49",
      "rollback -- //Content/f3.uasset 49",
    ]);
    expect(await page.locator(".app-modal--revision").count()).toBe(1);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("in a column narrower than its table a long description keeps its row as high as the short ones", async () => {
    const { page, context } = await openPage(suite.browser(), suite.url(), historyScenario());
    await expect.poll(() => rows(page).then((r) => r.length)).toBe(50);
    const narrow = await page.locator(".history-table-wrap").evaluate((w) => w.clientWidth < w.querySelector("table")!.offsetWidth);
    expect(narrow).toBe(true);
    const heights = await page.locator(".history-table tbody tr:not(.history-row--status)").evaluateAll((trs) => trs.slice(0, 6).map((tr) => tr.getBoundingClientRect().height));
    expect(new Set(heights).size, `row heights ${heights.join(", ")}`).toBe(1);
    await context.close();
  });

  it("a revision of 5000 files scrolls to its last file while drawing only the rows in view", async () => {
    const s = historyScenario();
    const changes = Array.from({ length: 5000 }, (_, i) => ({ seq: i + 1, op: "edit", path: `Content/f${i + 1}.uasset` }));
    s.api["GET /api/projects/p%201/revisions/2"] = {
      status: 200,
      body: { number: 2, author: "ada", at: "2026-06-18T09:05:00Z", description: "Many", changes, more: false },
    };
    const { page, context, errors } = await openPage(suite.browser(), suite.url(), s);
    await expect.poll(() => rows(page).then((r) => r.length)).toBe(50);
    await page.locator(".history-table tbody tr").nth(48).dblclick();
    await expect.poll(() => page.locator(".app-modal-title").textContent()).toBe("Revision 2");
    const list = page.locator(".revision-file-list");
    // The list scrolls over all 5000 rows of 22 px, as its scroll bar shows, not over the rows drawn so far.
    expect(await list.evaluate((el) => el.scrollHeight)).toBe(5000 * 22);
    await list.evaluate((el) => {
      el.scrollTop = el.scrollHeight;
      el.dispatchEvent(new Event("scroll"));
    });
    await expect.poll(() => page.locator(".revision-file-path").last().textContent()).toBe("Content/f5000.uasset");
    expect(await page.locator(".revision-file-row").count()).toBeLessThan(40);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("a burst of server changes reloads the list once; local changes reload nothing", async () => {
    const { page, context } = await openPage(suite.browser(), suite.url(), historyScenario());
    await expect.poll(() => rows(page).then((r) => r.length)).toBe(50);
    const reads = async () => (await ops(page, "api")).filter((o) => o.path === LOG).length;
    const before = await reads();
    // Time stands still until the test moves it.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    for (let i = 0; i < 5; i++) {
      await emit(page, { event: "workspaceChanged", workspace: "/work/game", server: true });
      await page.clock.runFor(40);
    }
    await emit(page, { event: "workspaceChanged", workspace: "/work/game", server: false });
    await emit(page, { event: "workspaceChanged", workspace: "/elsewhere", server: true });
    await page.clock.runFor(100);
    await expect.poll(reads).toBe(before + 1);
    await page.clock.runFor(1000);
    expect(await reads()).toBe(before + 1);
    await context.close();
  });

  it("drops an older page that answers after the list was loaded again, so no revision goes missing", async () => {
    const s = historyScenario();
    const newest = (top: number) => ({ status: 200, body: { revisions: Array.from({ length: 50 }, (_, i) => revision(top - i)) } });
    // 100 to 51 first; after one more submit on the server, 101 to 52.
    s.api[`GET ${LOG}`] = [newest(100), newest(101)];
    s.api[`GET ${LOG}&before=51`] = "hold";
    s.api[`GET ${LOG}&before=52`] = { status: 200, body: { revisions: Array.from({ length: 50 }, (_, i) => revision(51 - i)) } };
    const { page, context, errors } = await openPage(suite.browser(), suite.url(), s);
    await expect.poll(() => rows(page).then((r) => r.length)).toBe(50);
    await page.getByRole("button", { name: "Load older revisions" }).click();
    // The server's change reloads the list while the older page is still on its way.
    await emit(page, { event: "workspaceChanged", workspace: "/work/game", server: true });
    await expect.poll(() => rows(page).then((r) => r[0])).toBe("101");
    await releaseApi(page, "GET", `${LOG}&before=51`, { status: 200, body: { revisions: Array.from({ length: 50 }, (_, i) => revision(50 - i)) } });
    expect(await rows(page)).toEqual(Array.from({ length: 50 }, (_, i) => String(101 - i)));
    // Paging on from the list as it is now reaches 51.
    await page.getByRole("button", { name: "Load older revisions" }).click();
    await expect.poll(() => rows(page).then((r) => r.length)).toBe(100);
    expect(await rows(page)).toEqual(Array.from({ length: 100 }, (_, i) => String(101 - i)));
    expect(errors).toEqual([]);
    await context.close();
  });

  it("shows one file's versions as a graph and opens a card's revision with that file selected", async () => {
    const s = historyScenario();
    s.commands["log //Content/f1.uasset -n 1000"] = f1History([
      { revision: 4, change: "edited", hash: "c", author: "ada", date: "", description: "Again" },
      { revision: 1, change: "added", hash: "a", author: "ada", date: "", description: "First" },
      { revision: 3, change: "edited", hash: "a", author: "bo", date: "", description: "Rolled back" },
      { revision: 2, change: "edited", hash: "b", author: "bo", date: "", description: "" },
    ]);
    const { page, context, errors } = await openPage(suite.browser(), suite.url(), s);
    await expect.poll(() => rows(page).then((r) => r.length)).toBe(50);
    await page.getByRole("button", { name: "Graph View" }).click();
    await expect.poll(() => page.locator(".graph-view--empty").textContent()).toBe("Select a file to see its revision graph.");
    await page.getByRole("button", { name: "List View" }).click();
    await page.locator(".history-table tbody tr").nth(1).dblclick();
    await page.locator(".revision-file-row").first().click();
    await page.getByRole("button", { name: "Show in graph view" }).click();
    await expect.poll(() => page.locator(".graph-card").count()).toBe(3);
    expect(await page.locator(".graph-view-file").textContent()).toBe("Content/f1.uasset");
    expect(await page.locator(".graph-card .graph-card-version").allTextContents()).toEqual(["1", "2", "2"]);
    // The server holds no head hash here: the deletion key is current, so no card is current and all are dead.
    expect(await page.locator(".graph-card--dead").count()).toBe(3);
    expect(await page.locator(".graph-card-desc-text--empty").textContent()).toBe("(no description)");
    expect(await page.locator(".graph-edge").count()).toBe(2);
    await page.screenshot({ path: artefact("history-graph.png") });
    // Card 2 lies outside the narrow panel: opened from the keyboard.
    await page.locator(".graph-card").nth(1).focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => page.locator(".app-modal-title").textContent()).toBe("Revision 2");
    // Opened from the graph: the graph's file is selected, and the keyboard starts from it.
    expect(await page.locator(".revision-file-row--selected .revision-file-path").allTextContents()).toEqual(["Content/f1.uasset"]);
    expect(await page.locator(".revision-file-row--focused .revision-file-path").allTextContents()).toEqual(["Content/f1.uasset"]);
    await page.screenshot({ path: artefact("history-revision-from-graph.png") });
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe("revision graph with server text and a failing revision", () => {
  it("shows markup in descriptions as text, and a card whose revision fails to load says so beside the graph", async () => {
    const s = historyScenario();
    const markup = `<img src=x onerror="window.__ran=1"><script>window.__ran=2</script>`;
    s.commands["log //Content/f1.uasset -n 1000"] = f1History([
      { revision: 1, change: "added", hash: "a", author: "ada", date: "", description: markup },
      { revision: 3, change: "edited", hash: "b", author: "bo", date: "", description: "Line one\nline two" },
    ]);
    s.api["GET /api/projects/p%201/revisions/3"] = { status: 500, body: { error: "The revision could not be read." } };
    const { page, context, errors } = await openPage(suite.browser(), suite.url(), s);
    await expect.poll(() => rows(page).then((r) => r.length)).toBe(50);
    await page.locator(".history-table tbody tr").nth(1).dblclick();
    await page.locator(".revision-file-row").first().click();
    await page.getByRole("button", { name: "Show in graph view" }).click();
    await expect.poll(() => page.locator(".graph-card").count()).toBe(2);
    expect(await page.locator(".graph-card-desc-text").first().textContent()).toBe(markup);
    await page.locator(".graph-card").nth(1).focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => page.locator(".history-error").textContent()).toContain("The revision could not be read.");
    expect(await page.locator(".app-modal-title").count()).toBe(0);
    expect(await page.evaluate(() => (window as { __ran?: number }).__ran ?? null)).toBeNull();
    // The graph still fills the panel above the message.
    const graph = await page.locator(".graph-view").boundingBox();
    const bar = await page.locator(".history-error").boundingBox();
    expect(graph!.height).toBeGreaterThan(100);
    expect(graph!.y + graph!.height).toBeLessThanOrEqual(bar!.y + 1);
    await page.screenshot({ path: artefact("history-graph-details-failed.png") });
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe("a card reached behind an open revision's dialog", () => {
  it("opens that card's revision in a fresh dialog", async () => {
    const s = historyScenario();
    s.commands["log //Content/f1.uasset -n 1000"] = f1History([
      { revision: 1, change: "added", hash: "a", author: "ada", date: "", description: "First" },
      { revision: 2, change: "edited", hash: "b", author: "bo", date: "", description: "Second" },
    ]);
    const two = (n: number) => ({
      status: 200,
      body: { number: n, author: "ada", at: "2026-06-18T09:05:00Z", description: `Revision ${n}`, changes: [{ seq: 1, op: "edit", path: "Content/f1.uasset" }, { seq: 2, op: "edit", path: "Content/f2.uasset" }], more: false },
    });
    s.api["GET /api/projects/p%201/revisions/1"] = two(1);
    s.api["GET /api/projects/p%201/revisions/2"] = two(2);
    const { page, context, errors } = await openPage(suite.browser(), suite.url(), s);
    await expect.poll(() => rows(page).then((r) => r.length)).toBe(50);
    await page.locator(".history-table tbody tr").nth(48).dblclick();
    await page.locator(".revision-file-row").first().click();
    await page.getByRole("button", { name: "Show in graph view" }).click();
    await expect.poll(() => page.locator(".graph-card").count()).toBe(2);
    await page.locator(".graph-card").first().focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => page.locator(".app-modal-title").textContent()).toBe("Revision 1");
    // The keyboard is still on the graph behind the dialog: Tab and Enter open the next card's revision.
    await page.keyboard.press("Tab");
    await page.keyboard.press("Enter");
    await expect.poll(() => page.locator(".app-modal-title").textContent()).toBe("Revision 2");
    expect(await page.locator(".app-modal-title").count()).toBe(1);
    expect(await page.locator(".revision-file-row--selected .revision-file-path").allTextContents()).toEqual(["Content/f1.uasset"]);
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe("revision details and what the panel shows now", () => {
  // Revision 49's details are held; meanwhile the user opens revision 2, or the panel turns to another
  // project. The late answer must not open a dialog whose rollback would act on what is shown now.
  const other = { root: "/work/other", project: "Other", projectId: "p 2", host: SERVER, user: "ada", missing: false };
  it.each([
    {
      name: "a newer request for another revision",
      meanwhile: async (page: Page) => {
        await page.locator(".history-table tbody tr").nth(48).dblclick();
        await expect.poll(() => page.locator(".app-modal-title").textContent()).toBe("Revision 2");
      },
      title: ["Revision 2"],
    },
    {
      name: "a change of project",
      meanwhile: async (page: Page) => {
        await emit(page, { event: "welcome", servers: welcome().servers, workspaces: [other] });
        await expect.poll(() => ops(page, "api").then((o) => o.some((x) => x.path.startsWith("/api/projects/p%202/log")))).toBe(true);
      },
      title: [],
    },
  ])("drops the late answer after $name", async ({ meanwhile, title }) => {
    const s = historyScenario();
    s.api["GET /api/projects/p%202/log?limit=50"] = { status: 200, body: { revisions: [] } };
    s.api["GET /api/projects/p%201/revisions/49"] = "hold";
    const { page, context, errors } = await openPage(suite.browser(), suite.url(), s);
    await expect.poll(() => rows(page).then((r) => r.length)).toBe(50);
    await page.locator(".history-table tbody tr").nth(1).dblclick();
    await expect.poll(() => ops(page, "api").then((o) => o.some((x) => x.path === "/api/projects/p%201/revisions/49"))).toBe(true);
    await meanwhile(page);
    await releaseApi(page, "GET", "/api/projects/p%201/revisions/49", {
      status: 200,
      body: { number: 49, author: "bo", at: "2026-06-18T09:05:00Z", description: "Change 49", changes: [{ seq: 1, op: "edit", path: "Content/f1.uasset" }], more: false },
    });
    expect(await page.locator(".app-modal-title").allTextContents()).toEqual(title);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("closes a revision's details when the panel turns to another project", async () => {
    const s = historyScenario();
    s.api["GET /api/projects/p%202/log?limit=50"] = { status: 200, body: { revisions: [] } };
    const { page, context, errors } = await openPage(suite.browser(), suite.url(), s);
    await expect.poll(() => rows(page).then((r) => r.length)).toBe(50);
    await page.locator(".history-table tbody tr").nth(48).dblclick();
    await expect.poll(() => page.locator(".app-modal-title").textContent()).toBe("Revision 2");
    // The workspace goes away under the open dialog: its rollback would run in the other project.
    await emit(page, { event: "welcome", servers: welcome().servers, workspaces: [other] });
    await expect.poll(() => page.locator(".app-modal-title").count()).toBe(0);
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe("rollback from a revision opened on the graph", () => {
  // The graph's file may be missing from the revision's list (it had another name then): only the rows
  // selected in the list are rolled back, as the confirmation says.
  it.each([
    { pick: "Content/old.uasset", confirm: "the selected file to how they were at revision 2.", sent: ["rollback -- //Content/old.uasset 2"] },
  ])("rolls back only what the list shows selected: $pick", async ({ pick, confirm, sent }) => {
    const s = historyScenario();
    s.api["GET /api/projects/p%201/revisions/2"] = {
      status: 200,
      body: { number: 2, author: "ada", at: "2026-06-18T09:05:00Z", description: "Second", changes: [{ seq: 1, op: "edit", path: "Content/old.uasset" }], more: false },
    };
    s.commands["log //Content/f1.uasset -n 1000"] = f1History([
      { revision: 2, change: "edited", hash: "b", author: "bo", date: "", description: "Second" },
      { revision: 1, change: "added", hash: "a", author: "ada", date: "", description: "First" },
    ]);
    s.commands[`rollback -- //${pick} 2`] = { code: 0, ok: true, error: null, data: {} };
    const { page, context } = await openPage(suite.browser(), suite.url(), s);
    await expect.poll(() => rows(page).then((r) => r.length)).toBe(50);
    await page.locator(".history-table tbody tr").nth(1).dblclick();
    await page.locator(".revision-file-row").first().click();
    await page.getByRole("button", { name: "Show in graph view" }).click();
    await expect.poll(() => page.locator(".graph-card").count()).toBe(2);
    await page.locator(".graph-card").nth(1).focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => page.locator(".app-modal-title").textContent()).toBe("Revision 2");
    await page.locator(".revision-file-row", { hasText: pick }).click({ modifiers: ["Control"] });
    expect(await page.locator(".revision-file-row--selected .revision-file-path").allTextContents()).toEqual([pick]);
    await page.getByRole("button", { name: "Revert selected files" }).click();
    await expect.poll(() => page.locator(".nrv-confirm-text").textContent()).toContain(confirm);
    await page.getByRole("button", { name: "I am sure" }).click();
    await expect.poll(() => commandLines(page).then((l) => l.filter((x) => x.startsWith("rollback")))).toEqual(sent);
    await new Promise((r) => setTimeout(r, 300));
    expect((await commandLines(page)).filter((x) => x.startsWith("rollback"))).toEqual(sent);
    await context.close();
  });
});

describe("devices panel", () => {
  function devicesScenario() {
    const s = connectedScenario();
    s.api["GET /api/devices?all=true"] = {
      status: 200,
      body: {
        devices: [
          { id: "d1", name: "ada-desk", owner: "ada", lastSeenAt: new Date().toISOString(), locksHeld: 1, current: true },
          { id: "d 2", name: "bo-rig", owner: "@bo", lastSeenAt: "not a time", locksHeld: 2 },
          { id: "d3", name: "cy-laptop", owner: "cy", lastSeenAt: "2026-01-01T00:00:00Z", locksHeld: 0 },
        ],
      },
    };
    s.api["GET /api/projects/p%201/locks"] = {
      status: 200,
      body: { locks: [{ path: "Maps/Moon.umap", device: "d 2" }, { path: "Notes.txt", device: "d1" }] },
    };
    s.api["DELETE /api/devices/d%202?owner=%40bo"] = { status: 200, body: {} };
    s.api["GET /api/members?project=p%201"] = {
      status: 200,
      body: { members: [{ handle: "ada", displayName: "Ada", role: "admin" }, { handle: "@bo", displayName: "Bo" }, { handle: "cy", displayName: "Cyrus" }] },
    };
    return s;
  }

  async function openDevices(s: Record<string, any>) {
    const opened = await openPage(suite.browser(), suite.url(), s, {}, { width: 1100, height: 800 });
    await showPanel(opened.page, "Device Management");
    await opened.page.locator(".devices-panel .dk-table").waitFor();
    return opened;
  }
  const rowTexts = (page: Page) => page.locator(".devices-panel tbody tr td:first-child").allTextContents();

  it("groups devices by person with their locked files, and removes another person's device with its owner", async () => {
    const { page, context, errors } = await openDevices(devicesScenario());
    await expect.poll(() => rowTexts(page)).toEqual([
      "Ada adaadmin1 device",
      "ada-deskthis device",
      "Notes.txt",
      "Bo @bo1 device",
      "bo-rig",
      "Maps/Moon.umap",
      "Cyrus cy1 device",
    ]);
    expect(await page.locator(".devices-panel thead th").allTextContents()).toEqual(["Name", "Seen", "Checked out", ""]);
    const seen = await page.locator(".dk-device-row td:nth-child(2)").allTextContents();
    expect(seen).toEqual(["● online", "—"]);
    await page.screenshot({ path: artefact("devices-panel.png") });

    await page.getByRole("button", { name: "Expand Cyrus" }).click();
    await expect.poll(() => page.locator(".dk-device-row").count()).toBe(3);
    await page.getByRole("button", { name: "Remove bo-rig" }).click();
    expect(await page.locator(".nrv-confirm-text").textContent()).toBe("“bo-rig” will be removed from @bo. Its 2 checked-out files will be checked in.");
    await page.getByRole("button", { name: "Remove device" }).click();
    await expect.poll(async () => (await ops(page, "api")).filter((o) => o.method === "DELETE").map((o) => o.path)).toEqual([
      "/api/devices/d%202?owner=%40bo",
    ]);
    await page.getByRole("button", { name: "Remove ada-desk" }).click();
    expect(await page.locator(".nrv-confirm-text").textContent()).toBe(
      "“ada-desk” will be removed. Its 1 checked-out file will be checked in. This is the device you are using; this app will be signed out.",
    );
    await page.getByRole("button", { name: "Go back" }).click();

    await page.getByRole("button", { name: "Check in Maps/Moon.umap" }).click();
    await expect.poll(() => commandLines(page)).toContain("unlock -f -- //Maps/Moon.umap");
    expect(errors).toEqual([]);
    await context.close();
  });

  it("keeps the newer read's locks when an older read answers after it", async () => {
    const s = devicesScenario();
    const locksPath = "/api/projects/p%201/locks";
    s.api[`GET ${locksPath}`] = ["hold", { status: 200, body: { locks: [{ path: "Notes.txt", device: "d1" }] } }];
    const { page, context, errors } = await openPage(suite.browser(), suite.url(), s, {}, { width: 1100, height: 800 });
    await showPanel(page, "Device Management");
    const locksReads = async () => (await ops(page, "api")).filter((o) => o.path === locksPath).length;
    await expect.poll(locksReads).toBe(1);
    // A change on the server reads the list again while the first read still waits for its locks.
    await emit(page, { event: "workspaceChanged", workspace: "/work/game", server: true });
    await page.locator(".devices-panel .dk-table").waitFor();
    const newer = ["Ada adaadmin1 device", "ada-deskthis device", "Notes.txt", "Bo @bo1 device", "Cyrus cy1 device"];
    await expect.poll(() => rowTexts(page)).toEqual(newer);
    await releaseApi(page, "GET", locksPath, { status: 200, body: { locks: [{ path: "Maps/Moon.umap", device: "d 2" }] } });
    expect(await rowTexts(page)).toEqual(newer);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("a computer two people sign in from lists each one's checked-out files under their own device", async () => {
    const s = devicesScenario();
    s.api["GET /api/devices?all=true"] = {
      status: 200,
      body: {
        devices: [
          { id: "pc", name: "studio-pc", owner: "ada", lastSeenAt: new Date().toISOString(), locksHeld: 1, current: true },
          { id: "pc", name: "studio-pc", owner: "@bo", lastSeenAt: "2026-01-01T00:00:00Z", locksHeld: 1 },
        ],
      },
    };
    s.api["GET /api/projects/p%201/locks"] = {
      status: 200,
      body: { locks: [{ path: "Maps/Moon.umap", device: "pc", holder: "@bo" }, { path: "Notes.txt", device: "pc", holder: "ada" }] },
    };
    const { page, context, errors } = await openDevices(s);
    await expect.poll(() => rowTexts(page)).toEqual(["Ada adaadmin1 device", "studio-pcthis device", "Notes.txt", "Bo @bo1 device", "studio-pc", "Maps/Moon.umap"]);
    await page.screenshot({ path: artefact("devices-one-computer-two-people.png") });
    expect(errors).toEqual([]);
    await context.close();
  });

  it("a member's device with a long name keeps its locked count and remove button in view", async () => {
    const s = connectedScenario({ role: "member" });
    const name = `ada-${"w".repeat(160)}`;
    s.api["GET /api/devices"] = {
      status: 200,
      body: { devices: [{ id: "d1", name, owner: "ada", lastSeenAt: "2026-01-01T00:00:00Z", locksHeld: 3, current: true }] },
    };
    s.api["GET /api/projects/p%201/locks"] = { status: 200, body: { locks: [] } };
    const { page, context, errors } = await openDevices(s);
    await page.locator(".dk-device-row .dk-meta", { hasText: "3 locked" }).waitFor();
    const shown = await page.evaluate(() => {
      const wrap = document.querySelector(".devices-panel .dk-tablewrap")!.getBoundingClientRect();
      const cell = document.querySelector(".dk-device-row td")!.getBoundingClientRect();
      const within = (e: Element, box: DOMRect) => e.getBoundingClientRect().left >= box.left && e.getBoundingClientRect().right <= box.right;
      return {
        meta: within(document.querySelector(".dk-device-row .dk-meta")!, cell),
        chip: within(document.querySelector(".dk-device-row .dk-chip")!, cell),
        remove: within(document.querySelector('[aria-label^="Remove ada-"]')!, wrap),
      };
    });
    await page.screenshot({ path: artefact("devices-panel-long-name.png") });
    expect(shown).toEqual({ meta: true, chip: true, remove: true });
    expect(errors).toEqual([]);
    await context.close();
  });

  it("a member sees only their own devices; a failed removal shows its message and reloads", async () => {
    const s = connectedScenario({ role: "member" });
    s.api["GET /api/devices"] = {
      status: 200,
      body: { devices: [{ id: "d1", name: "ada-desk", owner: "ada", lastSeenAt: "2026-01-01T00:00:00Z", locksHeld: 3, current: true }] },
    };
    s.api["GET /api/projects/p%201/locks"] = { status: 200, body: { locks: [] } };
    s.api["DELETE /api/devices/d1"] = { status: 409, body: { error: "That device is busy.", code: "busy" } };
    const { page, context } = await openDevices(s);
    await expect.poll(() => rowTexts(page)).toEqual(["ada-deskthis device3 locked"]);
    expect(await page.locator(".devices-panel thead th").first().textContent()).toBe("Your devices");
    const reads = async () => (await ops(page, "api")).filter((o) => o.path === "/api/devices").length;
    const before = await reads();
    await page.getByRole("button", { name: "Remove ada-desk" }).click();
    await page.getByRole("button", { name: "Remove device" }).click();
    await expect.poll(() => page.locator(".dk-error").textContent()).toBe("That device is busy.");
    await expect.poll(reads).toBe(before + 1);
    expect((await ops(page, "api")).filter((o) => o.method === "DELETE").map((o) => o.path)).toEqual(["/api/devices/d1"]);
    await context.close();
  });
});
