// The repository panel in Chromium with the fake relay answering as the service would: every state's
// chip and explanation, selection by mouse and keyboard, the command line of each action, the forced
// re-run of a pull, files dropped onto a folder, the move dialog and the submit dialog.
import { mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { connectedScenario, launch, openPage, pageDir, serve, SERVER, welcome } from "./harness.mjs";

let browser: Browser;
let url: string;
let close: () => void;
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

const ROOT = "/work/game";
type Entry = { path: string; state: string; detail?: unknown; local?: boolean; revision?: number | null; size?: number; modifiedMs?: number | null };
const file = (path: string, state = "upToDate", extra: Partial<Entry> = {}): Entry => ({ path, state, local: true, revision: 3, size: 2048, modifiedMs: null, hash: "h", ...extra }) as Entry;

const STATES: { path: string; state: string; detail?: unknown; revision?: number | null; label: string; title: string; text: string }[] = [
  { path: "States/a-modified.png", state: "modified", label: "Modified", title: "File has changes", text: "This file has changes but is not checked out" },
  { path: "States/b-outdated.png", state: "outdated", detail: { headRevision: 9, withChanges: false }, label: "Outdated", title: "Out of date — server has revision 9", text: "Someone submitted revision 9 of this file" },
  { path: "States/c-mine.png", state: "checkedOutByMe", detail: { modified: true }, label: "Checked out, Modified", title: "File is checked out to you", text: "You hold the lock on this file" },
  { path: "States/d-new.png", state: "notAdded", revision: null, label: "Not added", title: "File has not been added to the server yet", text: "This file only exists in your workspace" },
  { path: "States/e-add.png", state: "markedForAdd", revision: null, label: "Marked for add", title: "File has been marked for add", text: "This file is in your changelist as a new file" },
  { path: "States/f-here.png", state: "movedHere", detail: { from: "Old/f.png" }, label: "Moved", title: "Moved from Old/f.png", text: "This file was at Old/f.png and is now here" },
  { path: "States/g-away.png", state: "movedAway", detail: { to: "New/g.png" }, label: "Moved away", title: "Moved to New/g.png", text: "This file has moved to New/g.png." },
  { path: "States/h-name.png", state: "namingIssue", detail: { reason: "it ends with a space" }, label: "Naming issue", title: "File name breaks a naming rule", text: "breaks a naming rule: it ends with a space." },
  { path: "States/i-other.png", state: "lockedByOther", detail: { holderDisplayName: "Bo" }, label: "Checked out by Bo", title: "File is checked out by Bo", text: "This file is checked out by Bo, so it is locked" },
  { path: "States/j-device.png", state: "lockedByMeElsewhere", detail: { deviceName: "Laptop" }, label: "Checked out by you on Laptop", title: "File is checked out by you on Laptop", text: "You checked this file out on your device “Laptop”" },
];

const BASE_FILES: Entry[] = [
  file("Art/hero.png"),
  file("Art/tree.png", "modified"),
  file("Art/new.png", "notAdded", { revision: null }),
  file("Art/added.png", "markedForAdd", { revision: null }),
  file("Art/mine.png", "checkedOutByMe", { detail: { modified: false } }),
  file("Code/main.cpp"),
  file("Code/util.cpp"),
  file("Readme.md"),
  ...STATES.map((s) => file(s.path, s.state, { detail: s.detail, revision: s.revision === null ? null : 3 })),
  file("States/k-deleted.png", "markedForDelete", { local: false }),
];

function scenario(files: Entry[] = BASE_FILES, extra: { ops?: Record<string, unknown>; commands?: Record<string, unknown> } = {}) {
  const s = connectedScenario();
  s.ops = { ...s.ops, tree: { ok: true, data: { files, folders: ["Art", "Code", "Empty", "States"], ignoredFolders: [], cursor: 1, watchError: null } }, ...extra.ops };
  s.commands = { ...s.commands, ...extra.commands } as typeof s.commands;
  return s;
}

const calls = (page: Page) => page.evaluate(() => (window as any).__fake.calls as { command: string; args: any }[]);
// The command lines the repository panel ran; the reads of the page's other panels (settings, and the history
// panel's log of the selection) are left out.
const commandLines = async (page: Page) =>
  (await calls(page))
    .filter((c) => c.command === "daemon" && c.args.op.op === "command" && !["settings", "trust-policy", "log"].includes(c.args.op.argv[0]))
    .map((c) => (c.args.op.argv as string[]).join(" "));
const opsNamed = async (page: Page, name: string) => (await calls(page)).filter((c) => c.command === "daemon" && c.args.op.op === name).map((c) => c.args.op);
const row = (page: Page, path: string) => page.locator(`.tree-node[data-node-id="${ROOT}/${path}"]`);
const rowNames = (page: Page) => page.locator(".tree-node .tree-label").allTextContents();
const selectedNames = (page: Page) => page.locator(".tree-node--selected .tree-label").allTextContents();

async function open(s = scenario()) {
  const opened = await openPage(browser, url, s, {}, { width: 1100, height: 760 });
  await opened.page.locator(".repo-panel .file-tree-container").waitFor();
  return opened;
}

async function unfold(page: Page, ...folders: string[]) {
  for (const f of folders) await row(page, f).locator(".tree-toggle").click();
}

describe("file times", () => {
  it("a file time beyond the range of dates reads --, a year before 1000 with four digits", async () => {
    const files = [file("Readme.md", "upToDate", { modifiedMs: 1e20 }), file("Old.txt", "upToDate", { modifiedMs: Date.UTC(999, 4, 6, 7, 8) })];
    const { page, context, errors } = await open(scenario(files));
    await row(page, "Readme.md").waitFor();
    await page.screenshot({ path: join(artefacts, "repository-file-times.png") });
    expect(await row(page, "Readme.md").locator(".tree-col-modified").textContent()).toBe("--");
    expect(await row(page, "Old.txt").locator(".tree-col-modified").textContent()).toMatch(/^0999-05-0\d \d\d:\d\d$/);
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe("file states", () => {
  it("every state shows its chip and label, and the chip opens its explanation", async () => {
    const { page, context, errors } = await open();
    await unfold(page, "States");
    for (const s of STATES) {
      const chip = row(page, s.path).locator(".status-chip");
      expect(await chip.locator(".status-chip-label").textContent()).toBe(s.label);
      expect(await chip.getAttribute("title")).toBe(s.title);
    }
    // The deleted file is not on the Workspace tab; it is on the Server tab, struck through.
    expect(await row(page, "States/k-deleted.png").count()).toBe(0);
    await page.screenshot({ path: join(artefacts, "repository-states.png") });
    for (const s of STATES) {
      await row(page, s.path).locator(".status-chip").click();
      const dialog = page.locator(".nrv-confirm-dialog");
      await expect.poll(() => dialog.locator(".nrv-confirm-text").textContent()).toContain(s.text);
      expect(await dialog.textContent()).toContain(s.title);
      if (s.state === "lockedByOther") await page.screenshot({ path: join(artefacts, "repository-state-dialog.png") });
      await dialog.getByRole("button", { name: "Okay" }).click();
    }
    await page.getByRole("tab", { name: "Server" }).click();
    await page.locator(`.tree-node[data-node-id="Game/States"] .tree-toggle`).click();
    expect(await page.locator(`.tree-node[data-node-id="Game/States/k-deleted.png"] .tree-label--deleted`).count()).toBe(1);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("a folded folder shows tallies; a click on one selects its files on the other tab when needed", async () => {
    const { page, context } = await open();
    const tallies = row(page, "Art").locator(".status-tally");
    expect(await tallies.evaluateAll((els) => els.map((e) => e.getAttribute("title")))).toEqual([
      "1 file checked out by you",
      "1 file marked for add",
      "1 file not added",
      "1 file modified",
    ]);
    await tallies.nth(0).click();
    expect(await selectedNames(page)).toEqual(["mine.png"]);
    // States holds a delete that exists only on the Server tab.
    await page.getByRole("tab", { name: "Server" }).click();
    await page.getByRole("tab", { name: "Workspace" }).click();
    await row(page, "States").locator(`.status-tally[title="1 file marked for delete"]`).click();
    expect(await page.locator(".panel-tab--active").textContent()).toBe("Server");
    expect(await selectedNames(page)).toEqual(["k-deleted.png"]);
    await context.close();
  });

  it("a file's change event redraws its chip and the tallies of the folders above it, and only theirs", async () => {
    const { page, context } = await open();
    const titles = (folder: string) => row(page, folder).locator(".status-tally").evaluateAll((els) => els.map((e) => e.getAttribute("title")));
    // Each change is answered with the file's new entry, as the service answers a partial request.
    const change = async (entry: Entry) => {
      await page.evaluate((entry) => {
        const w = window as any;
        w.__scenario.ops.tree = { ok: true, data: { files: [entry], gone: [], folders: [], ignoredFolders: [] } };
        w.__fake.emit("daemon-event", { event: "workspaceChanged", workspace: "/work/game", paths: [entry.path], server: false });
      }, entry);
    };
    const artBefore = await titles("Art");
    expect(artBefore).toContain("1 file modified");

    await change(file("Art/hero.png", "modified"));
    await expect.poll(() => titles("Art")).toContain("2 files modified");
    expect(await titles("Code")).toEqual([]);

    await change(file("Code/main.cpp", "modified"));
    await expect.poll(() => titles("Code")).toEqual(["1 file modified"]);
    expect(await titles("Art")).toContain("2 files modified");

    // A delete has no row on the Workspace tab, yet its folder counts it.
    await change(file("Art/old.png", "markedForDelete", { local: false }));
    await expect.poll(() => titles("Art")).toContain("1 file marked for delete");
    expect(await row(page, "Art/old.png").count()).toBe(0);

    await unfold(page, "Code");
    expect(await row(page, "Code/main.cpp").locator(".status-chip-label").textContent()).toBe("Modified");
    const trees = await opsNamed(page, "tree");
    expect(trees.slice(1).map((op) => op.paths)).toEqual([["Art/hero.png"], ["Code/main.cpp"], ["Art/old.png"]]);
    await context.close();
  });
});

describe("list changes", () => {
  const CHANGED: Entry[] = [file("Art/hero.png"), file("Art/tree.png", "checkedOutByMe", { detail: { modified: true } }), file("Code/main.cpp"), file("Code/new.cpp", "notAdded", { revision: null })];

  it("the header button opens the Workspace tab with every changed file selected and their folders unfolded", async () => {
    const { page, context, errors } = await open(scenario(CHANGED));
    await page.getByRole("tab", { name: "Server" }).click();
    await page.locator(".panel-frame[data-panel=repo] .panel-header").getByRole("button", { name: "List Changes" }).click();
    await expect.poll(() => page.locator(".panel-tab--active").textContent()).toBe("Workspace");
    expect(await selectedNames(page)).toEqual(["tree.png", "new.cpp"]);
    expect(errors).toEqual([]);
    await context.close();
  });

  it.each([
    { name: "changes and hints on", files: CHANGED, hint: true, shimmer: 1 },
    { name: "hints off", files: CHANGED, hint: false, shimmer: 0 },
    { name: "nothing to submit", files: [file("Art/hero.png"), file("Art/tree.png", "modified")], hint: true, shimmer: 0 },
  ])("$name: the button draws attention only with changes and hints on", async ({ files, hint, shimmer }) => {
    const storage = { "nrv-settings-v2": JSON.stringify({ listChangesHint: hint }) };
    const { page, context } = await openPage(browser, url, scenario(files), storage, { width: 1100, height: 760 });
    const button = page.locator(".panel-frame[data-panel=repo] .panel-header").getByRole("button", { name: "List Changes" });
    await button.waitFor();
    await page.locator(".repo-panel .tree-node").first().waitFor();
    await expect.poll(() => button.locator(".panel-header-shimmer").count()).toBe(shimmer);
    await context.close();
  });
});

describe("selection", () => {
  it("click, Ctrl and Shift anchors, drag, Ctrl+A and the arrows", async () => {
    const { page, context } = await open();
    await unfold(page, "Art", "Code");
    const names = await rowNames(page);
    expect(names.slice(0, 8)).toEqual(["/work/game", "Art", "added.png", "hero.png", "mine.png", "new.png", "tree.png", "Code"]);
    await row(page, "Art/added.png").click();
    expect(await selectedNames(page)).toEqual(["added.png"]);
    await row(page, "Art/mine.png").click({ modifiers: ["Control"] });
    expect(await selectedNames(page)).toEqual(["added.png", "mine.png"]);
    // Shift extends from the Ctrl-clicked row.
    await row(page, "Art/tree.png").click({ modifiers: ["Shift"] });
    expect(await selectedNames(page)).toEqual(["mine.png", "new.png", "tree.png"]);
    // Dragging from row 3 to row 7 selects 3 to 7; the release click keeps it.
    const box = (p: string) => row(page, p).boundingBox().then((b) => b!);
    const from = await box("Art/added.png");
    const to = await box("Code");
    await page.mouse.move(from.x + 40, from.y + 10);
    await page.mouse.down();
    await page.mouse.move(from.x + 40, from.y + 30, { steps: 2 });
    await page.mouse.move(to.x + 40, to.y + 10, { steps: 4 });
    await page.mouse.up();
    expect(await selectedNames(page)).toEqual(["added.png", "hero.png", "mine.png", "new.png", "tree.png", "Code"]);
    await row(page, "Readme.md").click({ modifiers: ["Shift"] });
    expect((await selectedNames(page))[0]).toBe("added.png");
    // Ctrl+A takes only the visible rows.
    await page.keyboard.press("Control+a");
    expect((await selectedNames(page)).length).toBe((await rowNames(page)).length);
    expect(await selectedNames(page)).not.toContain("a-modified.png");
    // The arrows move the focus and stop at the last row; Enter selects a file alone, Space toggles it.
    await row(page, "Code/util.cpp").click();
    for (let i = 0; i < 4; i++) await page.keyboard.press("ArrowDown");
    expect(await page.locator(".tree-node--focused .tree-label").textContent()).toBe(names[names.length - 1]);
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("Enter");
    expect(await selectedNames(page)).toEqual(["Readme.md"]);
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press(" ");
    expect(await selectedNames(page)).toEqual(["Empty", "Readme.md"]);
    await page.screenshot({ path: join(artefacts, "repository-selection.png") });
    await context.close();
  });

  it("a row that appears above during a drag leaves the drag on the row it started from", async () => {
    const { page, context } = await open();
    const box = (p: string) => row(page, p).boundingBox().then((b) => b!);
    const from = await box("Code");
    await page.mouse.move(from.x + 120, from.y + 10);
    await page.mouse.down();
    // A new folder sorts in above the pressed row while the button is held.
    await page.evaluate((entry) => {
      const w = window as any;
      w.__scenario.ops.tree = { ok: true, data: { files: [entry], gone: [], folders: [], ignoredFolders: [] } };
      w.__fake.emit("daemon-event", { event: "workspaceChanged", workspace: "/work/game", paths: [entry.path], server: false });
    }, file("Audio/x.wav", "notAdded", { revision: null }));
    await row(page, "Audio").waitFor();
    const to = await box("Readme.md");
    await page.mouse.move(to.x + 120, to.y + 10, { steps: 4 });
    await page.mouse.up();
    expect(await selectedNames(page)).toEqual(["Code", "Empty", "Readme.md"]);
    await row(page, "States").click({ modifiers: ["Shift"] });
    expect(await selectedNames(page)).toEqual(["Code", "Empty", "Readme.md", "States"]);
    await context.close();
  });

  it("a drag released below the rows leaves the next Ctrl click working", async () => {
    const { page, context } = await open();
    const names = await rowNames(page);
    const box = (l: ReturnType<typeof row>) => l.boundingBox().then((b) => b!);
    const from = await box(row(page, "Art"));
    const below = (await box(page.locator(".tree-node").last())).y + 80;
    await page.mouse.move(from.x + 120, from.y + 10);
    await page.mouse.down();
    await page.mouse.move(from.x + 120, from.y + 30, { steps: 2 });
    await page.mouse.move(from.x + 120, below, { steps: 8 });
    await page.mouse.up();
    expect(await selectedNames(page)).toEqual(names.slice(1));
    // A press selects by itself; the click that follows is what Ctrl and Shift act on.
    await row(page, "Readme.md").click({ modifiers: ["Control"] });
    expect(await selectedNames(page)).toEqual(names.slice(1).filter((n) => n !== "Readme.md"));
    await context.close();
  });
});

describe("actions", () => {
  const forceFailure = { code: 1, ok: false, data: { needs: "force" }, error: "tree.png has changes of yours; pass -f to overwrite them" };

  it.each([
    { name: "pull of the root", select: [] as string[], action: "pull", line: "pull --json" },
    { name: "checkout", select: ["Art/hero.png", "Code/main.cpp"], action: "checkout", line: "checkout --json -- //Art/hero.png //Code/main.cpp" },
    { name: "add of new files", select: ["Art/new.png"], action: "add", line: "add --json -- //Art/new.png" },
    { name: "Don't Add reverts only what is marked for add", select: ["Art/added.png", "Art/tree.png"], action: "add", line: "revert --json -- //Art/added.png", label: "Don't Add" },
    { name: "Don't Add on a folder", select: ["Art"], action: "add", line: "add --json -- //Art" },
    { name: "delete", select: ["Readme.md"], action: "delete", line: "delete --json -- //Readme.md" },
    { name: "revert", select: ["Art/tree.png"], action: "revert", line: "revert --json -- //Art/tree.png" },
  ])("$name", async ({ select, action, line, label }) => {
    const { page, context } = await open();
    await unfold(page, "Art", "Code");
    for (const [i, p] of select.entries()) await row(page, p).click({ modifiers: i === 0 ? [] : ["Control"] });
    const button = page.locator(`.toolbar-btn[data-action=${action}]`);
    if (label) expect(await button.textContent()).toBe(label);
    await button.click();
    await expect.poll(() => commandLines(page)).toContain(line);
    await context.close();
  });

  it("a pull over local edits asks first; Overwrite runs it again with -f, Go back runs nothing", async () => {
    const s = scenario(BASE_FILES, { commands: { "pull -- //Art/tree.png": [forceFailure, { code: 0, ok: true, data: { pulled: ["Art/tree.png"] }, error: null }] } });
    const { page, context } = await open(s);
    await unfold(page, "Art");
    await row(page, "Art/tree.png").click();
    await page.locator(".toolbar-btn[data-action=pull]").click();
    const confirm = page.locator(".nrv-confirm-dialog");
    await expect.poll(() => confirm.textContent()).toContain("Overwrite your changes?");
    expect(await confirm.locator(".nrv-confirm-text").textContent()).toBe("tree.png has changes of yours.");
    await page.screenshot({ path: join(artefacts, "repository-force.png") });
    await confirm.getByRole("button", { name: "Go back" }).click();
    expect(await commandLines(page)).toEqual(["pull --json -- //Art/tree.png"]);
    await page.evaluate(() => (window as any).__fake.set("commands", { ...(window as any).__scenario.commands, "pull -- //Art/tree.png": { code: 1, ok: false, data: { needs: "force" }, error: "x; pass -f" } }));
    await page.locator(".toolbar-btn[data-action=pull]").click();
    await page.locator(".nrv-confirm-dialog").getByRole("button", { name: "Overwrite" }).click();
    await expect.poll(() => commandLines(page)).toEqual(["pull --json -- //Art/tree.png", "pull --json -- //Art/tree.png", "pull -f --json -- //Art/tree.png"]);
    await context.close();
  });

  // After a move the old path is no longer a row of the Workspace tab, though its entry (moved away) is
  // still in the feed: the actions must not reach the file the user can no longer see.
  it("a selected row that goes away takes no action with it", async () => {
    const { page, context } = await open();
    await row(page, "Readme.md").click();
    expect(await selectedNames(page)).toEqual(["Readme.md"]);
    await page.evaluate(() => {
      const w = window as any;
      const away = { path: "Readme.md", state: "movedAway", detail: { to: "Docs/Readme.md" }, local: false, revision: 3, size: 2048, modifiedMs: null, hash: "h" };
      const here = { path: "Docs/Readme.md", state: "movedHere", detail: { from: "Readme.md" }, local: true, revision: null, size: 2048, modifiedMs: null, hash: "h" };
      w.__scenario.ops.tree = { ok: true, data: { files: [away, here], gone: [], folders: ["Docs"], ignoredFolders: [] } };
      w.__fake.emit("daemon-event", { event: "workspaceChanged", workspace: "/work/game", paths: ["Readme.md", "Docs/Readme.md", "Docs"], server: false });
    });
    await row(page, "Docs").waitFor();
    await expect.poll(() => row(page, "Readme.md").count()).toBe(0);
    expect(await selectedNames(page)).toEqual([]);
    for (const action of ["revert", "delete"]) expect(await page.locator(`.toolbar-btn[data-action=${action}]`).getAttribute("aria-disabled")).toBe("true");
    await page.locator(".toolbar-btn[data-action=pull]").click();
    await expect.poll(() => commandLines(page)).toEqual(["pull --json"]);
    await context.close();
  });

  it("a file of the folder that took a file's name shows as soon as the service names it", async () => {
    const { page, context } = await open();
    // The file Readme.md has given way to a folder of that name; the service names the new file inside it
    // first, while the old file's entry is still the last it said of Readme.md.
    await page.evaluate(() => {
      const w = window as any;
      const inside = { path: "Readme.md/notes.txt", state: "notAdded", local: true, revision: null, size: 12, modifiedMs: null, hash: "n" };
      w.__scenario.ops.tree = { ok: true, data: { files: [inside], gone: [], folders: [], ignoredFolders: [] } };
      w.__fake.emit("daemon-event", { event: "workspaceChanged", workspace: "/work/game", paths: ["Readme.md/notes.txt"], server: false });
    });
    await row(page, "Readme.md").locator(".tree-toggle").waitFor();
    await unfold(page, "Readme.md");
    await row(page, "Readme.md/notes.txt").waitFor();
    await page.screenshot({ path: join(artefacts, "repository-file-became-folder.png") });
    await context.close();
  });

  it("a checkout with files held by others lists them with their holders", async () => {
    const s = scenario(BASE_FILES, { commands: { "checkout -- //Code/main.cpp": { code: 0, ok: true, data: { conflicts: [{ path: "Code/main.cpp", username: "bo" }] }, error: null } } });
    const { page, context } = await open(s);
    await unfold(page, "Code");
    await row(page, "Code/main.cpp").click();
    await page.locator(".toolbar-btn[data-action=checkout]").click();
    const dialog = page.locator(".nrv-confirm-dialog");
    await expect.poll(() => dialog.textContent()).toContain("Some files are checked out by others");
    expect(await dialog.locator(".nrv-confirm-text").textContent()).toBe("Code/main.cpp: bo");
    await context.close();
  });

  it("the move dialog checks as it types and moves with the paths after --", async () => {
    const { page, context } = await open();
    await row(page, "Readme.md").click({ button: "right" });
    await page.locator(".context-menu-item", { hasText: "Move or Rename…" }).click();
    const input = page.locator(".name-prompt-input");
    expect(await input.evaluate((el: HTMLInputElement) => [el.selectionStart, el.selectionEnd])).toEqual([0, 6]);
    await input.fill("readme.md");
    expect(await page.locator(".name-prompt-error").textContent()).toBe("That clashes with “Readme.md”, which is the same path on Windows and macOS.");
    await input.fill("Docs/-notes.md");
    expect(await page.locator(".name-prompt-hint").textContent()).toBe("Docs doesn’t exist yet — it will be created.");
    await page.screenshot({ path: join(artefacts, "repository-move.png") });
    await page.getByRole("button", { name: "Confirm" }).click();
    await expect.poll(() => commandLines(page)).toEqual(["move --json -- //Readme.md //Docs/-notes.md"]);
    await expect.poll(() => page.locator(".move-rename-form").count()).toBe(0);
    await context.close();
  });

  // A folder the server holds but the workspace has not downloaded yet (its only file is not local, and
  // the folder is not on disk) is still a folder at that path.
  it.each([
    { typed: "Maps", error: "Something is already at that path.", hint: null },
    { typed: "Maps/Readme.md", error: null, hint: null },
  ])("the move dialog knows the server's folders: $typed", async ({ typed, error, hint }) => {
    const { page, context } = await open(scenario([...BASE_FILES, file("Maps/level.umap", "outdated", { local: false, detail: { headRevision: 4 } })]));
    await row(page, "Readme.md").click({ button: "right" });
    await page.locator(".context-menu-item", { hasText: "Move or Rename…" }).click();
    await page.locator(".name-prompt-input").fill(typed);
    const shown = async (selector: string) => ((await page.locator(selector).count()) > 0 ? await page.locator(selector).textContent() : null);
    expect(await shown(".name-prompt-error")).toBe(error);
    expect(await shown(".name-prompt-hint")).toBe(hint);
    expect(await page.getByRole("button", { name: "Confirm" }).isDisabled()).toBe(error !== null);
    await context.close();
  });

  it("the row menu's hotkey runs New Folder…, which sends mkdir", async () => {
    const { page, context } = await open();
    await row(page, "Art").click({ button: "right" });
    await page.screenshot({ path: join(artefacts, "repository-menu.png") });
    await page.keyboard.press("n");
    const field = page.locator(".nrv-prompt-input");
    await field.fill("Maps ");
    await page.getByRole("button", { name: "Create" }).click();
    await expect.poll(() => opsNamed(page, "mkdir")).toEqual([{ op: "mkdir", workspace: ROOT, path: "Art/Maps" }]);
    await context.close();
  });
});

describe("dropped files", () => {
  it("two files onto a folder with one collision: the replace question, then Skip Existing", async () => {
    const s = scenario(BASE_FILES, {
      ops: {
        import: [
          { ok: true, data: { collisions: ["Code/util.cpp"], copied: [], skipped: [], errors: [] } },
          { ok: true, data: { collisions: [], copied: ["Code/extra.cpp"], skipped: ["Code/util.cpp"], errors: [] } },
        ],
      },
    });
    const { page, context } = await open(s);
    const b = (await row(page, "Code").boundingBox())!;
    // The shell reports physical pixels; this screen has a ratio of 2.
    await page.evaluate(() => Object.defineProperty(window, "devicePixelRatio", { value: 2 }));
    const at = { x: (b.x + 60) * 2, y: (b.y + 10) * 2 };
    const sources = ["/home/ada/util.cpp", "/home/ada/extra.cpp"];
    const drag = (type: string) => page.evaluate(({ type, sources, at }) => (window as any).__fake.emit("shell:file-drop", { type, paths: sources, position: at }), { type, sources, at });
    await drag("over");
    await expect.poll(() => page.locator(".tree-node--drop-target").getAttribute("data-node-id")).toBe(`${ROOT}/Code`);
    await page.screenshot({ path: join(artefacts, "repository-drop.png") });
    await drag("drop");
    const dialog = page.locator(".nrv-confirm-dialog");
    await expect.poll(() => dialog.textContent()).toContain("Replace existing items?");
    expect(await dialog.locator(".nrv-confirm-text").textContent()).toBe("Code/util.cpp is already in the workspace.");
    expect(await page.locator(".tree-node--drop-target").count()).toBe(0);
    await dialog.getByRole("button", { name: "Skip Existing" }).click();
    await expect.poll(() => opsNamed(page, "import")).toEqual([
      { op: "import", workspace: ROOT, into: "Code", sources, probe: true, replace: false },
      { op: "import", workspace: ROOT, into: "Code", sources, probe: false, replace: false },
    ]);
    await context.close();
  });
  // A long copy still running when a second drop asks its question: the first copy's report must not take
  // the place of that question, or the second drop is neither copied nor reported.
  it("a drop asking while an earlier drop's copy ends keeps its question, and both are answered", async () => {
    const s = scenario(BASE_FILES, {
      ops: {
        import: [
          { ok: true, data: { collisions: [], copied: [], skipped: [], errors: [] } },
          "hold",
          { ok: true, data: { collisions: ["Code/util.cpp"], copied: [], skipped: [], errors: [] } },
          { ok: true, data: { collisions: [], copied: ["Code/extra.cpp"], skipped: ["Code/util.cpp"], errors: [] } },
        ],
      },
    });
    const { page, context } = await open(s);
    const dropOn = async (path: string, sources: string[]) => {
      const b = (await row(page, path).boundingBox())!;
      const at = { x: b.x + 60, y: b.y + 10 };
      for (const type of ["over", "drop"]) await page.evaluate(({ type, sources, at }) => (window as any).__fake.emit("shell:file-drop", { type, paths: sources, position: at }), { type, sources, at });
    };
    await dropOn("Art", ["/home/ada/big"]);
    await expect.poll(async () => (await opsNamed(page, "import")).length).toBe(2);
    await dropOn("Code", ["/home/ada/util.cpp", "/home/ada/extra.cpp"]);
    const dialog = page.locator(".nrv-confirm-dialog");
    await expect.poll(() => dialog.textContent()).toContain("Replace existing items?");
    await page.evaluate(() => (window as any).__fake.release("import", { ok: true, data: { collisions: [], copied: [], skipped: [], errors: [{ path: "big/locked.bin", error: "permission denied" }] } }));
    await expect.poll(() => page.evaluate(() => (window as any).__fake.answered.filter((a: boolean) => !a).length)).toBe(0);
    await page.screenshot({ path: join(artefacts, "repository-drop-overlap.png") });
    expect(await dialog.textContent()).toContain("Replace existing items?");
    await dialog.getByRole("button", { name: "Skip Existing" }).click();
    await expect.poll(() => dialog.textContent()).toContain("Some items weren’t copied");
    expect(await dialog.locator(".nrv-confirm-text").textContent()).toBe("big/locked.bin: permission denied");
    await dialog.getByRole("button", { name: "Okay" }).click();
    await expect.poll(() => dialog.count()).toBe(0);
    expect((await opsNamed(page, "import")).map((op) => `${op.into} ${op.probe} ${op.replace}`)).toEqual(["Art true false", "Art false false", "Code true false", "Code false false"]);
    await context.close();
  });
  // A folder the workspace's rules ignore is still a folder on disk: what is dropped on its row goes into it,
  // also for a folder found inside it once it was unfolded.
  it("onto a folder that is ignored, and onto one listed inside it, imports into that folder", async () => {
    const s = scenario(BASE_FILES, {
      ops: {
        list: { ok: true, data: { files: [{ path: "Saved/game.log", size: 10, modifiedMs: null }], folders: ["Saved/Logs"] } },
        import: { ok: true, data: { collisions: [], copied: [], skipped: [], errors: [] } },
      },
    });
    (s.ops.tree as any).data.ignoredFolders = ["Saved"];
    const { page, context } = await open(s);
    const sources = ["/home/ada/notes.txt"];
    const dropOn = async (path: string) => {
      const b = (await row(page, path).boundingBox())!;
      const at = { x: b.x + 60, y: b.y + 10 };
      for (const type of ["over", "drop"]) {
        await page.evaluate(({ type, sources, at }) => (window as any).__fake.emit("shell:file-drop", { type, paths: sources, position: at }), { type, sources, at });
        if (type === "over") await expect.poll(() => page.locator(".tree-node--drop-target").getAttribute("data-node-id")).toBe(`${ROOT}/${path}`);
      }
    };
    await dropOn("Saved");
    await row(page, "Saved").locator(".tree-toggle").click();
    await row(page, "Saved/Logs").waitFor();
    await dropOn("Saved/Logs");
    await expect.poll(async () => (await opsNamed(page, "import")).map((op) => `${op.into} ${op.probe}`)).toEqual(["Saved true", "Saved false", "Saved/Logs true", "Saved/Logs false"]);
    await context.close();
  });
});

describe("submit dialog", () => {
  it("lists a refused file last and disabled, releases unchanged check-outs, and submits the rest", async () => {
    const preview = {
      files: [
        { path: "Art/bad name .png", change: "add", refused: { code: "unsafe-name", reason: "its name ends with a space" } },
        { path: "Art/tree.png", change: "edit", refused: null },
        { path: "Art/added.png", change: "add", refused: null },
      ],
    };
    const s = scenario(BASE_FILES, {
      ops: { submitPreview: { ok: true, data: preview } },
      commands: { "submit --release //Art/mine.png -m Trees -- //Art/tree.png //Art/added.png": { code: 0, ok: true, data: { revision: 12, conflicts: [] }, error: null } },
    });
    const { page, context } = await open(s);
    await page.locator(".toolbar-btn[data-action=submit]").click();
    const modal = page.locator(".app-modal--revision");
    await modal.locator(".revision-file-row").nth(2).waitFor();
    expect(await modal.locator(".revision-file-path").allTextContents()).toEqual(["Art/tree.png", "Art/added.png", "Art/bad name .png"]);
    expect(await modal.locator(".revision-file-row").nth(2).isDisabled()).toBe(true);
    expect(await modal.locator(".submit-file-reason").textContent()).toBe("its name ends with a space");
    expect(await modal.textContent()).toContain("Greyed-out files stay in your changelist; the reason is under each.");
    expect(await modal.textContent()).toContain("1 checked-out file has no changes and will be released.");
    expect(await modal.getByRole("button", { name: /^Submit/ }).textContent()).toBe("Submit 2 files");
    await modal.locator("textarea").fill("Trees");
    await page.screenshot({ path: join(artefacts, "repository-submit.png") });
    await modal.getByRole("button", { name: "Submit 2 files" }).click();
    await expect.poll(() => commandLines(page)).toEqual(["submit --release //Art/mine.png -m Trees --json -- //Art/tree.png //Art/added.png"]);
    await expect.poll(() => page.locator(".app-modal--revision").count()).toBe(0);
    await context.close();
  });
});

describe("reading the workspace", () => {
  // The panel has never had this workspace's files: an empty tree would tell the user the folder is empty.
  it("a first read that fails shows why, not an empty tree, until a read succeeds", async () => {
    const s = scenario();
    const good = s.ops.tree;
    s.ops = { ...s.ops, tree: { ok: false, error: "cannot read /work/game: no such folder" } };
    const { page, context } = await openPage(browser, url, s, {}, { width: 1100, height: 760 });
    const notice = page.locator(".repo-panel .workspace-tree-notice");
    await expect.poll(() => notice.textContent()).toContain("cannot read /work/game: no such folder");
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    expect(await notice.textContent()).toContain("cannot read /work/game: no such folder");
    expect(await page.locator(".repo-panel .tree-node").count()).toBe(0);
    await page.evaluate((tree) => ((window as any).__scenario.ops.tree = tree), good);
    await page.locator(".workspace-tree-retry").click();
    await row(page, "Readme.md").waitFor();
    expect(await notice.count()).toBe(0);
    await context.close();
  });
});

describe("changing workspace", () => {
  const MOON = "/work/moon";
  const treeOf = (files: Entry[], folders: string[], ignoredFolders: string[]) => ({ ok: true, data: { files, folders, ignoredFolders, cursor: 1, watchError: null } });
  // Two linked projects, Game open; the Projects sheet opens the other one.
  function twoWorkspaces(ignoredFolders: string[] = []) {
    const s = connectedScenario({
      welcomeValue: welcome({
        workspaces: [
          { root: ROOT, project: "Game", projectId: "p 1", host: SERVER, user: "ada", missing: false },
          { root: MOON, project: "Moon", projectId: "p2", host: SERVER, user: "ada", missing: false },
        ],
      }),
    });
    s.ops = { ...s.ops, tree: treeOf(BASE_FILES, ["Art", "Code"], ignoredFolders) };
    s.commands = {
      ...s.commands,
      projects: { code: 0, ok: true, data: { projects: [{ id: "p 1", name: "Game" }, { id: "p2", name: "Moon" }] }, error: null },
    } as typeof s.commands;
    return s;
  }
  // Moon's tree has a folder Maps, which Game's has not: its row shows once Moon's own tree is drawn.
  async function openMoon(page: Page, files: Entry[], ignoredFolders: string[] = []) {
    await page.evaluate((tree) => ((window as any).__scenario.ops.tree = tree), treeOf(files, ["Maps"], ignoredFolders));
    await page.getByRole("button", { name: "Connections" }).click();
    await page.locator("[data-project=Moon] .project-row-action").click();
    await page.locator(".app-modal--projects .app-modal-footer").getByRole("button", { name: "Close" }).click();
    await page.locator(`.tree-node[data-node-id="${MOON}/Maps"]`).waitFor();
  }
  const moonRow = (page: Page, path: string) => page.locator(`.tree-node[data-node-id="${MOON}/${path}"]`);

  it("a workspace shown for the first time starts sorted by name with its root selected, whatever the one before showed", async () => {
    const { page, context } = await open(twoWorkspaces());
    await page.locator(".file-tree-header-col.col-size").click();
    await page.locator(".file-tree-header-col.col-size").click();
    await row(page, "Readme.md").click();
    expect(await page.locator(".file-tree-header-col--active").textContent()).toBe("Size ▼");
    await openMoon(page, [file("Maps/level.umap"), file("Notes.md")]);
    expect(await page.locator(".file-tree-header-col--active").textContent()).toBe("Name ▲");
    expect(await page.locator(".tree-node--selected").evaluateAll((els) => els.map((e) => e.getAttribute("data-node-id")))).toEqual([`${MOON}/`]);
    await page.screenshot({ path: join(artefacts, "repository-other-workspace.png") });
    await context.close();
  });

  // Moon is chosen in the projects sheet while the service holds its tree's answer; two frames are drawn after.
  const turnToMoonWhileItsTreeIsHeld = async (page: Page) => {
    await page.evaluate(() => ((window as any).__scenario.ops.tree = "hold"));
    await page.getByRole("button", { name: "Connections" }).click();
    await page.locator("[data-project=Moon] .project-row-action").click();
    await page.locator(".app-modal--projects .app-modal-footer").getByRole("button", { name: "Close" }).click();
    await expect.poll(async () => (await opsNamed(page, "tree")).filter((op) => op.workspace === MOON).length).toBe(1);
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  };

  it("while the workspace opened is still being read, the rows, chips and actions of the one left are not shown as its own", async () => {
    const { page, context } = await open(twoWorkspaces());
    await turnToMoonWhileItsTreeIsHeld(page);
    expect(await page.locator(".repo-panel .tree-node").count()).toBe(0);
    expect(await page.locator(".repo-panel .workspace-tree-notice").textContent()).toBe(`Reading ${MOON}…`);
    // Game has pending changes; nothing of Moon's is known yet.
    expect(await page.locator('.toolbar-btn[data-action="submit"]').getAttribute("aria-disabled")).toBe("true");
    await page.evaluate((tree) => (window as any).__fake.release("tree", tree), treeOf([file("Maps/level.umap")], ["Maps"], []));
    await moonRow(page, "Maps").waitFor();
    expect(await moonRow(page, "Readme.md").count()).toBe(0);
    await context.close();
  });

  it("while the workspace opened is still being read, the history panel is not handed the selection of the one left", async () => {
    const { page, context } = await open(twoWorkspaces());
    await row(page, "Readme.md").click();
    // The history panel's reads: a log of the selected files, else the project's log.
    const logs = async () =>
      (await calls(page))
        .map((c) => c.args?.op)
        .filter((op) => (op?.op === "command" && op.argv[0] === "log") || (op?.op === "api" && /\/log\b/.test(op.path)))
        .map((op) => (op.op === "api" ? op.path : `${op.cwd}: ${op.argv.join(" ")}`));
    await expect.poll(logs).toContain(`${ROOT}: log //Readme.md -n 200 --json`);
    await turnToMoonWhileItsTreeIsHeld(page);
    const moon = (await logs()).filter((l) => l.startsWith(MOON) || l.startsWith("/api/projects/p2/"));
    expect(moon.filter((l) => l.includes(ROOT))).toEqual([]);
    expect(moon[moon.length - 1]).toMatch(/^\/api\/projects\/p2\/log\?/);
    await context.close();
  });

  // Game is unlinked elsewhere while one of its dialogs is open, so Moon becomes the workspace shown: the
  // dialog's path belongs to Game, and confirming it must not act on the same path in Moon.
  it.each([
    { name: "the move dialog", menu: "Move or Rename…", on: "Readme.md", field: ".name-prompt-input", typed: "Notes/Readme.md", confirm: "Confirm" },
    { name: "the new-folder prompt", menu: "New Folder…", on: "Art", field: ".nrv-prompt-input", typed: "Maps2", confirm: "Create" },
    { name: "the rename-workspace prompt", menu: "Rename…", on: "", field: ".nrv-prompt-input", typed: "game2", confirm: "Rename" },
  ])("$name of a workspace that stops being shown closes and acts on no other", async ({ menu, on, field, typed, confirm }) => {
    const s = twoWorkspaces();
    const { page, context } = await open(s);
    await row(page, on).click({ button: "right" });
    await page.locator(".context-menu-item", { hasText: menu }).click();
    await page.locator(field).fill(typed);
    await page.evaluate(
      ({ moon, server }) => (window as any).__fake.emit("daemon-event", { event: "welcome", servers: [{ host: server, user: "ada", signedIn: true, remembered: true }], workspaces: [moon] }),
      { moon: { root: MOON, project: "Moon", projectId: "p2", host: SERVER, user: "ada", missing: false }, server: SERVER },
    );
    await expect.poll(() => page.locator(".repo-panel .path-bar").inputValue()).toBe(MOON);
    await moonRow(page, "Art").waitFor();
    const button = page.getByRole("button", { name: confirm });
    if ((await button.count()) > 0) await button.click();
    await expect.poll(() => page.locator(field).count()).toBe(0);
    const sent = (await calls(page)).map((c) => c.args?.op).filter((op) => (op?.op === "command" && op.argv[0] === "move") || op?.op === "mkdir" || op?.op === "moveWorkspace");
    expect(sent).toEqual([]);
    await context.close();
  });

  // A row menu of Game still open when Moon becomes the workspace shown would run its actions on Moon's
  // selection (Moon's root: the whole workspace) and its paths in Moon.
  it.each(["Delete", "Revert", "Move or Rename…"])("a row menu of a workspace that stops being shown closes: %s acts on no other", async (item) => {
    const { page, context, errors } = await open(twoWorkspaces());
    await unfold(page, "Art");
    await row(page, "Art/tree.png").click({ button: "right" });
    await page.locator(".context-menu").waitFor();
    await page.evaluate(
      ({ moon, server }) => (window as any).__fake.emit("daemon-event", { event: "welcome", servers: [{ host: server, user: "ada", signedIn: true, remembered: true }], workspaces: [moon] }),
      { moon: { root: MOON, project: "Moon", projectId: "p2", host: SERVER, user: "ada", missing: false }, server: SERVER },
    );
    await expect.poll(() => page.locator(".repo-panel .path-bar").inputValue()).toBe(MOON);
    await moonRow(page, "Art").waitFor();
    if (item === "Delete") await page.screenshot({ path: join(artefacts, "repository-menu-other-workspace.png") });
    const entry = page.locator(".context-menu-item", { hasText: item });
    if ((await entry.count()) > 0) await entry.click();
    expect(await page.locator(".context-menu").count()).toBe(0);
    expect(await page.locator(".name-prompt-input").count()).toBe(0);
    expect(await commandLines(page)).toEqual([]);
    expect(errors).toEqual([]);
    await context.close();
  });

  // The files a pull brought flash in the workspace it ran in; when Game's pull answers after Moon became
  // the workspace shown, they are Game's, and Moon's rows at the same paths must not flash as if pulled.
  it.each([
    { name: "in the workspace it ran in, the files it brought and their folders are marked", switchTo: null, marked: ["Art", "tree.png"] },
    { name: "after the workspace shown changed, nothing in the one opened is marked", switchTo: MOON, marked: [] },
  ])("a pull's answer: $name", async ({ switchTo, marked }) => {
    const s = twoWorkspaces();
    s.commands = { ...s.commands, "pull -- //Art/tree.png": "hold" } as typeof s.commands;
    const { page, context } = await open(s);
    await unfold(page, "Art");
    await row(page, "Art/tree.png").click();
    await page.locator(".toolbar-btn[data-action=pull]").click();
    await page.locator(".toolbar--busy").waitFor();
    if (switchTo) {
      await page.evaluate(
        ({ moon, server }) => (window as any).__fake.emit("daemon-event", { event: "welcome", servers: [{ host: server, user: "ada", signedIn: true, remembered: true }], workspaces: [moon] }),
        { moon: { root: MOON, project: "Moon", projectId: "p2", host: SERVER, user: "ada", missing: false }, server: SERVER },
      );
      await moonRow(page, "Art").waitFor();
    }
    await page.evaluate(() => (window as any).__fake.release("pull -- //Art/tree.png", { code: 0, ok: true, data: { pulled: ["Art/tree.png"] }, error: null }));
    await expect.poll(() => page.locator(".toolbar--busy").count()).toBe(0);
    expect(await page.locator(".tree-label--pulse").allTextContents()).toEqual(marked);
    await context.close();
  });

  // Game's rescan ends after Moon became the workspace shown: Moon was not rescanned, so its Refresh must
  // not read "Up to date", and it can be asked for Moon at once.
  it("a refresh that ends after the workspace shown changed does not call the one opened up to date", async () => {
    const s = twoWorkspaces();
    s.ops = { ...s.ops, refresh: "hold" };
    const { page, context } = await open(s);
    const refresh = page.locator(".toolbar-btn--refresh");
    await refresh.click();
    await expect.poll(() => refresh.textContent()).toBe("Refreshing…");
    await page.evaluate(
      ({ moon, server }) => (window as any).__fake.emit("daemon-event", { event: "welcome", servers: [{ host: server, user: "ada", signedIn: true, remembered: true }], workspaces: [moon] }),
      { moon: { root: MOON, project: "Moon", projectId: "p2", host: SERVER, user: "ada", missing: false }, server: SERVER },
    );
    await moonRow(page, "Art").waitFor();
    await page.screenshot({ path: join(artefacts, "repository-refresh-other-workspace.png") });
    expect(await refresh.textContent()).toBe("Refresh");
    await page.evaluate(() => (window as any).__fake.release("refresh", { ok: true, data: null }));
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    expect(await refresh.textContent()).toBe("Refresh");
    await refresh.click();
    await expect.poll(async () => (await opsNamed(page, "refresh")).map((op) => op.workspace)).toEqual([ROOT, MOON]);
    await context.close();
  });

  // The submit dialog's files were previewed in Game: a submit confirmed after Moon became the workspace shown
  // still belongs to Game, and neither previews nor submits those paths in Moon.
  it("the submit dialog of a workspace that stops being shown stays with its own workspace", async () => {
    const s = twoWorkspaces();
    s.ops = { ...s.ops, submitPreview: { ok: true, data: { files: [{ path: "Art/tree.png", change: "edit", refused: null }] } } };
    s.commands = { ...s.commands, "submit -m Trees -- //Art/tree.png": { code: 0, ok: true, data: { revision: 12, conflicts: [] }, error: null } } as typeof s.commands;
    const { page, context } = await open(s);
    await page.locator(".toolbar-btn[data-action=submit]").click();
    const modal = page.locator(".app-modal--revision");
    await modal.locator(".revision-file-row").first().waitFor();
    await page.evaluate(
      ({ moon, server }) => (window as any).__fake.emit("daemon-event", { event: "welcome", servers: [{ host: server, user: "ada", signedIn: true, remembered: true }], workspaces: [moon] }),
      { moon: { root: MOON, project: "Moon", projectId: "p2", host: SERVER, user: "ada", missing: false }, server: SERVER },
    );
    await expect.poll(() => page.locator(".repo-panel .path-bar").inputValue()).toBe(MOON);
    await modal.locator("textarea").fill("Trees");
    await modal.getByRole("button", { name: /^Submit/ }).click();
    await expect.poll(() => page.locator(".app-modal--revision").count()).toBe(0);
    const ops = (await calls(page)).map((c) => c.args?.op).filter((op) => op?.op === "submitPreview" || (op?.op === "command" && op.argv[0] === "submit"));
    expect(ops.map((op) => (op.op === "submitPreview" ? `preview ${op.workspace}` : `submit ${op.cwd}`))).toEqual([`preview ${ROOT}`, `submit ${ROOT}`]);
    await context.close();
  });

  it("the watch warning of the workspace left is not given to the one opened", async () => {
    const s = twoWorkspaces();
    s.ops = { ...s.ops, tree: { ok: true, data: { ...treeOf(BASE_FILES, ["Art", "Code"], []).data, watchError: "too many watches" } } };
    const { page, context } = await open(s);
    const banners = () => page.locator(".app-banner-text").allTextContents();
    await expect.poll(banners).toContain("Changes on disk in Game show within about 30 seconds instead of at once: its folder can’t be watched (too many watches).");
    // Moon's tree is held, so what shows meanwhile comes from nothing Moon's service said.
    await page.evaluate(() => ((window as any).__scenario.ops.tree = "hold"));
    await page.getByRole("button", { name: "Connections" }).click();
    await page.locator("[data-project=Moon] .project-row-action").click();
    await page.locator(".app-modal--projects .app-modal-footer").getByRole("button", { name: "Close" }).click();
    await expect.poll(async () => (await opsNamed(page, "tree")).filter((op) => op.workspace === MOON).length).toBe(1);
    expect((await banners()).filter((t) => t.startsWith("Changes on disk"))).toEqual([]);
    await page.evaluate((tree) => (window as any).__fake.release("tree", tree), treeOf([file("Maps/level.umap")], ["Maps"], []));
    await moonRow(page, "Maps").waitFor();
    expect((await banners()).filter((t) => t.startsWith("Changes on disk"))).toEqual([]);
    await context.close();
  });

  it("a workspace shown before whose read now fails shows why, not its old rows with the states of the one left", async () => {
    const { page, context } = await open(twoWorkspaces());
    await openMoon(page, [file("Maps/level.umap"), file("Readme.md")]);
    const turnTo = async (project: string) => {
      await page.getByRole("button", { name: "Connections" }).click();
      await page.locator(`[data-project=${project}] .project-row-action`).click();
      await page.locator(".app-modal--projects .app-modal-footer").getByRole("button", { name: "Close" }).click();
    };
    await page.evaluate((tree) => ((window as any).__scenario.ops.tree = tree), treeOf(BASE_FILES, ["Art", "Code"], []));
    await turnTo("Game");
    await row(page, "Art").waitFor();
    await page.evaluate(() => ((window as any).__scenario.ops.tree = { ok: false, error: "cannot read /work/moon: no such folder" }));
    await turnTo("Moon");
    const notice = page.locator(".repo-panel .workspace-tree-notice");
    await expect.poll(() => notice.textContent()).toContain("cannot read /work/moon: no such folder");
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    expect(await page.locator(".repo-panel .tree-node").count()).toBe(0);
    await context.close();
  });

  it("a folder's listing that answers after the workspace changed is not shown in the workspace opened", async () => {
    const s = twoWorkspaces(["Saved"]);
    s.ops = { ...s.ops, list: "hold" };
    const { page, context } = await open(s);
    await row(page, "Saved").locator(".tree-toggle").click();
    await expect.poll(async () => (await opsNamed(page, "list")).length).toBe(1);
    await openMoon(page, [file("Maps/level.umap")], ["Saved"]);
    // Game's listing of Saved arrives now; Moon's own listing of its Saved is held.
    await page.evaluate(() => (window as any).__fake.release("list", { ok: true, data: { files: [{ path: "Saved/game.log", size: 10, modifiedMs: null }], folders: [] } }));
    await expect.poll(() => page.evaluate(() => (window as any).__fake.answered.every(Boolean))).toBe(true);
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    await moonRow(page, "Saved").locator(".tree-toggle").click();
    await expect.poll(async () => (await opsNamed(page, "list")).map((op) => op.workspace)).toEqual([ROOT, MOON]);
    expect(await moonRow(page, "Saved/game.log").count()).toBe(0);
    await context.close();
  });
});
