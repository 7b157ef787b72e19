// The organisation page's members and availability panels in Chromium with the fake relay, the computer's
// zone and the clock pinned: member groups, search and the own status edit; painting, erasing and resizing
// free hours; the team's heat and tip; proposing, editing and deleting meetings.
import { mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { connectedScenario, launch, openPage, pageDir, SERVER, serve } from "./harness.mjs";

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

// Wednesday 17 June 2026, 10:30 in Berlin: week 1.
const NOW = "2026-06-17T08:30:00Z";

const members = [
  { handle: "ada", displayName: "Ada", hasAvatar: false, online: false, statusLine: "Painting skies", timezone: "Asia/Tokyo" },
  { handle: "aaron", displayName: "Aaron", hasAvatar: false, online: false, statusLine: null, timezone: "America/New_York" },
  { handle: "bob", displayName: "Bob", hasAvatar: false, online: true, statusLine: "Rigging the dragon", timezone: null },
  { handle: "cy", displayName: "Cy", hasAvatar: false, online: true, statusLine: null, timezone: "Nowhere/Atlantis" },
];

interface Options {
  role?: string;
  accountZone?: string | null;
  slots?: Record<string, number[]>;
  meetings?: Record<string, string>[];
}

function orgScenario({ role = "member", accountZone = "Europe/Berlin", slots = {}, meetings = [] }: Options = {}) {
  const s = connectedScenario({ role });
  s.api["GET /api/account"].body.timezone = accountZone;
  s.api["GET /api/members?project=p%201"] = { status: 200, body: { members } };
  s.api["PATCH /api/account"] = { status: 200, body: {} };
  s.api["GET /api/availability"] = {
    status: 200,
    body: { people: Object.entries(slots).map(([handle, list]) => ({ handle, slots: list })) },
  };
  s.api["PUT /api/availability"] = { status: 200, body: {} };
  s.api["GET /api/meetings"] = { status: 200, body: { meetings } };
  s.api["POST /api/meetings"] = { status: 200, body: {} };
  s.api["PATCH /api/meetings/m1"] = { status: 200, body: {} };
  s.api["DELETE /api/meetings/m1"] = { status: 200, body: {} };
  return s;
}

type Call = { command: string; args: any };
const calls = (page: Page) => page.evaluate(() => (window as any).__fake.calls as Call[]);
const apiCalls = async (page: Page, method: string, path: string) =>
  (await calls(page)).filter((c) => c.command === "daemon" && c.args.op.op === "api" && c.args.op.method === method && c.args.op.path.startsWith(path)).map((c) => c.args.op);

async function openOrganization(
  scenario: unknown,
  { storage = {}, zone = "Europe/Berlin", now = NOW }: { storage?: Record<string, string>; zone?: string; now?: string } = {},
) {
  const opened = await openPage(browser, url, scenario, storage, { width: 1400, height: 900 }, { timezoneId: zone, fixedTime: now });
  await opened.page.getByRole("tab", { name: "Organization" }).click();
  await opened.page.locator(".panel-frame[data-panel=members] .members-container").waitFor();
  return opened;
}

const cell = (page: Page, slot: string) => page.locator(`.avail-bar [data-slot="${slot}"]`);
async function drag(page: Page, from: string, to: string, target = cell) {
  const a = (await target(page, from).boundingBox())!;
  const b = (await cell(page, to).boundingBox())!;
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
  await page.mouse.down();
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2, { steps: 4 });
}

// Clicks where a meeting is drawn, as a person does: the hour under the pointer is outlined above the
// meeting as the pointer arrives, and the week takes the click through it.
async function clickMeeting(page: Page, subject: string) {
  const box = (await page.locator(".avail-meeting", { hasText: subject }).boundingBox())!;
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
}

describe("members panel", () => {
  it("groups online before offline, the user first in theirs, and searches names, handles and status lines", async () => {
    const { page, context, errors } = await openOrganization(orgScenario());
    const panel = page.locator(".panel-frame[data-panel=members]");
    const groups = () =>
      panel.locator(".members-group").evaluateAll((els) =>
        els.map((g) => [g.querySelector(".members-group-head")!.textContent, [...g.querySelectorAll(".member-row")].map((r) => r.getAttribute("data-handle"))]),
      );
    await expect.poll(groups).toEqual([
      ["Online2", ["bob", "cy"]],
      ["Offline2", ["ada", "aaron"]],
    ]);
    expect(await panel.locator(".member-row[data-handle=ada] .member-name").textContent()).toBe("Ada (you)");
    expect(await panel.locator(".member-row[data-handle=ada] .member-pip").getAttribute("aria-label")).toBe("Offline");
    expect(await panel.locator(".member-row[data-handle=bob] .member-pip").getAttribute("aria-label")).toBe("Online");
    expect(await panel.locator(".member-row[data-handle=cy] .member-status").textContent()).toBe("—");
    expect(await panel.locator(".member-row--offline").count()).toBe(2);
    // Times only with the setting on.
    expect(await panel.locator(".member-time").allTextContents()).toEqual(["", "", "", ""]);

    const search = panel.getByRole("textbox", { name: "Search members" });
    await search.fill("  DRAGON ");
    await expect.poll(groups).toEqual([["Online1", ["bob"]]]);
    await search.fill("skies");
    await expect.poll(groups).toEqual([["Offline1", ["ada"]]]);
    await search.fill("nobody here");
    await expect.poll(groups).toEqual([]);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("after opening another project, shows nobody until that project's members are read", async () => {
    const s = orgScenario();
    s.status.welcome.workspaces.push({ root: "/work/moon", project: "Moon", projectId: "p2", host: SERVER, user: "ada", missing: false });
    s.api["GET /api/members?project=p2"] = "hold";
    s.commands.projects = {
      code: 0,
      ok: true,
      data: { projects: [{ id: "p 1", name: "Game", memberCount: 4, headRevision: 1 }, { id: "p2", name: "Moon", memberCount: 1, headRevision: 0 }] },
      error: null,
    };
    const { page, context, errors } = await openOrganization(s);
    const rows = () => page.locator(".panel-frame[data-panel=members] .member-row").evaluateAll((els) => els.map((r) => r.getAttribute("data-handle")));
    await expect.poll(rows).toEqual(["bob", "cy", "ada", "aaron"]);
    await page.getByRole("button", { name: "Connections" }).click();
    await page.locator("[data-project=Moon] .project-row-action").click();
    await page.locator(".app-modal--projects .app-modal-close").click();
    await expect.poll(() => apiCalls(page, "GET", "/api/members?project=p2")).toHaveLength(1);
    expect(await rows()).toEqual([]);
    await page.screenshot({ path: join(artefacts, "members-other-project-waiting.png") });
    const moon = [{ handle: "zed", displayName: "Zed", hasAvatar: false, online: true, statusLine: null, timezone: null }];
    await page.evaluate((members) => (window as any).__fake.release("GET /api/members?project=p2", { ok: true, data: { status: 200, body: { members } } }), moon);
    await expect.poll(rows).toEqual(["zed"]);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("shows local times with the setting on, nothing for an unknown zone", async () => {
    const storage = { "nrv-settings-v2": JSON.stringify({ showMemberTimezones: true }) };
    const { page, context } = await openOrganization(orgScenario(), { storage });
    const time = (handle: string) => page.locator(`.member-row[data-handle=${handle}] .member-time`).textContent();
    await expect.poll(() => time("ada")).toBe("5:30 PM");
    expect(await time("aaron")).toBe("4:30 AM");
    expect(await time("bob")).toBe("");
    expect(await time("cy")).toBe("");
    await context.close();
  });

  it("edits the user's own status in place: Enter sends the trimmed text, Escape and the same text send nothing", async () => {
    const { page, context } = await openOrganization(orgScenario());
    const own = page.locator(".member-row[data-handle=ada]");
    const membersReads = async () => (await apiCalls(page, "GET", "/api/members")).length;
    await own.locator(".member-status").waitFor();
    expect(await own.locator(".member-status").getAttribute("title")).toBe("Click to change your status");

    // Escape closes without sending; the same text with spaces sends nothing.
    await own.locator(".member-status").click();
    const field = page.getByRole("textbox", { name: "Your status" });
    expect(await field.inputValue()).toBe("Painting skies");
    expect(await field.evaluate((e: HTMLInputElement) => [e.selectionStart, e.selectionEnd])).toEqual([0, 14]);
    await field.press("x");
    await field.press("Escape");
    expect(await field.count()).toBe(0);
    await own.locator(".member-status").click();
    await field.fill("  Painting skies  ");
    await field.press("Enter");
    expect(await apiCalls(page, "PATCH", "/api/account")).toEqual([]);

    const before = await membersReads();
    await own.locator(".member-status").click();
    await field.fill("  Lighting the cave ");
    await page.locator(".members-group-head").first().click();
    await expect.poll(() => apiCalls(page, "PATCH", "/api/account")).toHaveLength(1);
    expect((await apiCalls(page, "PATCH", "/api/account"))[0].body).toEqual({ statusLine: "Lighting the cave" });
    await expect.poll(membersReads).toBeGreaterThan(before);
    await context.close();
  });
});

describe("availability panel: painting my hours", () => {
  it("a click adds an hour, a click on it clears it, a drag adds a block with its hour count", async () => {
    const { page, context, errors } = await openOrganization(orgScenario(), { storage: { "nrv-availability-mode": "paint" } });
    await cell(page, "0-10").waitFor();
    expect(await page.getByRole("button", { name: "Paint Mine" }).getAttribute("aria-pressed")).toBe("true");
    const puts = () => apiCalls(page, "PUT", "/api/availability").then((list) => list.map((op) => op.body.slots));

    // Monday 10:00 in Berlin (summer time) is 08:00 UTC: hour number 8.
    await cell(page, "0-10").click();
    await expect.poll(puts).toEqual([[8]]);
    await expect.poll(() => page.locator(".avail-panel .dk-footer").textContent()).toContain("1 h a week · saved");
    expect(await page.locator(".avail-dayhead").first().textContent()).toBe("Mon 151 h free");

    // The painted block lies over the cell; the press still reaches the day's column.
    await cell(page, "0-10").click({ force: true });
    await expect.poll(puts).toEqual([[8], []]);

    await drag(page, "1-9", "2-11");
    expect(await page.locator(".avail-drag-pill").textContent()).toBe("6 h");
    expect(await page.locator(".avail-mine--ghost").count()).toBe(2);
    await page.screenshot({ path: join(artefacts, "availability-painting.png") });
    await page.mouse.up();
    await expect.poll(() => puts().then((p) => p[2])).toEqual([31, 32, 33, 55, 56, 57]);
    expect(await page.locator(".avail-mine:not(.avail-mine--ghost)").count()).toBe(2);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("resizes a run by its edges, never below one hour; a drag that changes nothing sends nothing; Escape cancels", async () => {
    // Tuesday 09:00–12:00 in Berlin.
    const { page, context } = await openOrganization(orgScenario({ slots: { ada: [31, 32, 33] } }), { storage: { "nrv-availability-mode": "paint" } });
    const run = page.locator(".avail-bar[data-day='1'] .avail-mine");
    await run.waitFor();
    const puts = () => apiCalls(page, "PUT", "/api/availability").then((list) => list.map((op) => op.body.slots));
    const bottom = (p: Page) => p.locator(".avail-bar[data-day='1'] .avail-edge--bottom");

    // The bottom edge let go where it was.
    await drag(page, "", "1-11", bottom);
    await page.mouse.up();
    // The bottom edge down two hours: +2 h.
    await drag(page, "", "1-13", bottom);
    expect(await page.locator(".avail-drag-pill").textContent()).toBe("+2 h");
    await page.mouse.up();
    await expect.poll(puts).toEqual([[31, 32, 33, 34, 35]]);

    // Dragged far above the run's start it keeps its first hour.
    await drag(page, "", "1-2", bottom);
    expect(await page.locator(".avail-drag-pill").textContent()).toBe("−4 h");
    await page.mouse.up();
    await expect.poll(puts).toEqual([[31, 32, 33, 34, 35], [31]]);

    // Escape during a drag cancels it.
    await drag(page, "5-3", "5-6");
    await page.keyboard.press("Escape");
    await page.mouse.up();
    expect(await puts()).toHaveLength(2);
    await context.close();
  });

  it("a read of everybody's hours that answers after the user painted again keeps what was painted", async () => {
    const s = orgScenario();
    // The first save fails, and the read that follows it answers only after the next save went through.
    s.api["GET /api/availability"] = [s.api["GET /api/availability"], "hold"];
    s.api["PUT /api/availability"] = [{ status: 500, body: { error: "The server is busy.", code: "busy" } }, { status: 200, body: {} }];
    const { page, context, errors } = await openOrganization(s, { storage: { "nrv-availability-mode": "paint" } });
    await cell(page, "0-10").waitFor();
    const puts = () => apiCalls(page, "PUT", "/api/availability").then((list) => list.map((op) => op.body.slots));
    await cell(page, "0-10").click();
    await expect.poll(() => page.locator(".avail-error").textContent()).toContain("The server is busy.");
    await expect.poll(() => apiCalls(page, "GET", "/api/availability").then((l) => l.length)).toBe(2);
    await cell(page, "0-11").click();
    await expect.poll(puts).toEqual([[8], [8, 9]]);
    // What the server held when the read reached it, before the second save.
    await page.evaluate(() =>
      (window as any).__fake.release("GET /api/availability?project=p%201", { ok: true, data: { status: 200, body: { people: [] } } }),
    );
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    expect(await page.locator(".avail-panel .dk-footer b").last().textContent()).toBe("2 h");
    await cell(page, "0-13").click();
    await expect.poll(() => puts().then((p) => p[2])).toEqual([8, 9, 11]);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("in a zone three hours ahead of the computer, Monday 01:00 as shown is stored as Sunday 22:00", async () => {
    const { page, context } = await openOrganization(orgScenario({ accountZone: "Europe/Moscow" }), {
      storage: { "nrv-availability-mode": "paint" },
      zone: "UTC",
    });
    await cell(page, "0-1").click();
    await expect.poll(() => apiCalls(page, "PUT", "/api/availability").then((l) => l.map((op) => op.body.slots))).toEqual([[166]]);
    expect(await page.getByRole("combobox", { name: "Timezone" }).inputValue()).toBe("Europe/Moscow");
    await context.close();
  });
});

describe("availability panel: the team and meetings", () => {
  const team = {
    // Wednesday 09:00 Berlin = 07:00 UTC on day 2: hour 55.
    slots: { ada: [55, 56], bob: [55], cy: [55, 56, 57] },
    meetings: [
      { id: "m1", proposer: "ada", subject: "Sprint review", startsAt: "2026-06-19T20:00:00Z", endsAt: "2026-06-19T22:00:00Z" },
      { id: "m2", proposer: "bob", subject: "Bob's sync", startsAt: "2026-06-16T12:00:00Z", endsAt: "2026-06-16T13:00:00Z" },
    ],
  };

  it("shows heat by free members, the tip with their names, and meetings ending at midnight as hour 24", async () => {
    const { page, context, errors } = await openOrganization(orgScenario(team));
    await cell(page, "2-9").waitFor();
    const level = (slot: string) => cell(page, slot).getAttribute("class");
    await expect.poll(() => level("2-9")).toBe("avail-cell avail-cell--l3");
    expect(await level("2-10")).toBe("avail-cell avail-cell--l2");
    expect(await level("2-11")).toBe("avail-cell avail-cell--l1");
    expect(await level("2-12")).toBe("avail-cell");
    expect(await page.locator(".avail-dayhead").nth(2).textContent()).toBe("Wed 17 · todayup to 3 free");

    await cell(page, "2-9").hover();
    expect(await page.locator(".avail-tip").textContent()).toBe("Wed 09:00 – 10:00 · 3 of 4 freeAda, Bob, Cy");
    await page.locator(".avail-corner").hover();

    // Friday 22:00 to Saturday 00:00 local: one block on Friday from 22 to 24.
    const review = page.locator(".avail-meeting", { hasText: "Sprint review" });
    const [day, top, height] = await review.evaluate((e) => [e.parentElement!.getAttribute("data-day"), (e as HTMLElement).style.top, (e as HTMLElement).style.height]);
    expect(day).toBe("4");
    expect(parseFloat(top!)).toBeCloseTo((22 / 24) * 100, 3);
    expect(parseFloat(height!)).toBeCloseTo((2 / 24) * 100, 3);
    expect(await page.locator(".avail-panel .dk-footer").textContent()).toContain("4 people");
    expect(errors).toEqual([]);
    await context.close();
  });

  it("a drag down a day proposes a meeting; saved blank it is an untitled one; the meetings are read again", async () => {
    const { page, context } = await openOrganization(orgScenario(team));
    await cell(page, "2-9").waitFor();
    await drag(page, "2-9", "2-10");
    await page.mouse.up();
    const card = page.locator(".proposal-card");
    await card.waitFor();
    await expect.poll(() => card.evaluate((e) => getComputedStyle(e).visibility)).toBe("visible");
    expect(await page.locator(".avail-proposal").textContent()).toBe("New · 09:00–11:00");
    const footer = await page.locator(".avail-panel .dk-footer").textContent();
    expect(footer).toContain("Selected Wed 09:00 – 11:00");
    expect(footer).toContain("Free for all of it: 2 of 4");
    expect(await card.getByRole("combobox", { name: "Start" }).locator("option:checked").textContent()).toBe("Wed Jun 17, 9 AM");
    expect(await card.locator(".proposal-actions button").allTextContents()).toEqual(["Discard", "Save"]);
    await page.screenshot({ path: join(artefacts, "availability-proposal.png") });

    const reads = (await apiCalls(page, "GET", "/api/meetings")).length;
    await card.getByPlaceholder("Meeting purpose").fill("   ");
    await card.getByRole("button", { name: "Save" }).click();
    await expect.poll(() => apiCalls(page, "POST", "/api/meetings")).toHaveLength(1);
    expect((await apiCalls(page, "POST", "/api/meetings"))[0].body).toEqual({
      subject: "Untitled meeting",
      startsAt: "2026-06-17T07:00:00.000Z",
      endsAt: "2026-06-17T09:00:00.000Z",
    });
    await expect.poll(async () => (await apiCalls(page, "GET", "/api/meetings")).length).toBeGreaterThan(reads);
    expect(await card.count()).toBe(0);
    const get = (await apiCalls(page, "GET", "/api/meetings"))[0];
    expect(get.path).toBe(`/api/meetings?from=${encodeURIComponent("2026-06-14T22:00:00.000Z")}&to=${encodeURIComponent("2026-06-21T22:00:00.000Z")}`);
    await context.close();
  });

  it("in a zone three hours ahead of the computer, a drag over the start of Monday keeps, counts and sends the hours dragged", async () => {
    // Shown Monday 01:00–05:00 in Moscow is stored Sunday 22:00 to Monday 02:00 on a computer in UTC; only
    // Ada and Bob are free for all four of those hours.
    const slots = { ada: [166, 167, 0, 1], bob: [166, 167, 0, 1, 100], cy: [166, 167, 0] };
    const { page, context } = await openOrganization(orgScenario({ accountZone: "Europe/Moscow", slots }), { zone: "UTC" });
    await cell(page, "0-1").waitFor();
    await drag(page, "0-1", "0-4");
    await page.mouse.up();
    const card = page.locator(".proposal-card");
    await card.waitFor();
    expect(await page.locator(".avail-bar[data-day='0'] .avail-proposal").textContent()).toBe("New · 01:00–05:00");
    const footer = await page.locator(".avail-panel .dk-footer").textContent();
    expect(footer).toContain("Selected Mon 01:00 – 05:00");
    expect(footer).toContain("Free for all of it: 2 of 4");
    expect(await card.getByRole("combobox", { name: "Start" }).locator("option:checked").textContent()).toBe("Mon Jun 15, 1 AM");
    expect(await card.getByRole("combobox", { name: "End" }).locator("option:checked").textContent()).toBe("Mon Jun 15, 5 AM");
    await page.screenshot({ path: join(artefacts, "availability-proposal-across-the-week.png") });

    await card.getByPlaceholder("Meeting purpose").fill("Kick-off");
    await card.getByRole("button", { name: "Save" }).click();
    await expect.poll(() => apiCalls(page, "POST", "/api/meetings")).toHaveLength(1);
    // The shown week is the stored one turned by the shift: from its Sunday 22:00 into Monday 02:00 after it.
    expect((await apiCalls(page, "POST", "/api/meetings"))[0].body).toEqual({
      subject: "Kick-off",
      startsAt: "2026-06-21T22:00:00.000Z",
      endsAt: "2026-06-22T02:00:00.000Z",
    });
    await context.close();
  });

  it("in a zone three hours ahead of the computer, a meeting over the end of the stored week is drawn, opened and saved where it was made", async () => {
    const meetings = [{ id: "m1", proposer: "ada", subject: "Kick-off", startsAt: "2026-06-21T22:00:00Z", endsAt: "2026-06-22T02:00:00Z" }];
    const { page, context } = await openOrganization(orgScenario({ accountZone: "Europe/Moscow", meetings }), { zone: "UTC" });
    const block = page.locator(".avail-bar[data-day='0'] .avail-meeting", { hasText: "Kick-off" });
    await block.waitFor();
    await clickMeeting(page, "Kick-off");
    const card = page.locator(".proposal-card");
    await card.waitFor();
    expect(await page.locator(".avail-proposal").textContent()).toBe("Edit · 01:00–05:00");
    expect(await card.getByRole("combobox", { name: "Start" }).locator("option:checked").textContent()).toBe("Mon Jun 15, 1 AM");
    expect(await card.getByRole("combobox", { name: "End" }).locator("option:checked").textContent()).toBe("Mon Jun 15, 5 AM");
    await card.getByRole("button", { name: "Save" }).click();
    await expect.poll(() => apiCalls(page, "PATCH", "/api/meetings/m1")).toHaveLength(1);
    const body = (await apiCalls(page, "PATCH", "/api/meetings/m1"))[0].body;
    expect([body.startsAt, body.endsAt]).toEqual(["2026-06-21T22:00:00.000Z", "2026-06-22T02:00:00.000Z"]);
    await context.close();
  });

  it("on the day the clock turns back, a meeting in the repeated hour is drawn in that hour and opens", async () => {
    // Sunday 25 October 2026 in Berlin: 02:00 summer time (00:00 UTC) to 02:00 winter time (01:00 UTC).
    const meetings = [{ id: "m1", proposer: "ada", subject: "Night shift handover", startsAt: "2026-10-25T00:00:00Z", endsAt: "2026-10-25T01:00:00Z" }];
    const { page, context, errors } = await openOrganization(orgScenario({ meetings }), { now: "2026-10-21T08:00:00Z" });
    const block = page.locator(".avail-bar[data-day='6'] .avail-meeting", { hasText: "Night shift handover" });
    await block.waitFor();
    const [top, height] = await block.evaluate((e) => [(e as HTMLElement).style.top, (e as HTMLElement).style.height]);
    expect(parseFloat(top!)).toBeCloseTo((2 / 24) * 100, 3);
    expect(parseFloat(height!)).toBeCloseTo((1 / 24) * 100, 3);
    await page.screenshot({ path: join(artefacts, "availability-meeting-clock-turns-back.png") });
    await clickMeeting(page, "Night shift handover");
    await page.locator(".proposal-card").waitFor();
    expect(await page.locator(".avail-proposal").textContent()).toBe("Edit · 02:00–03:00");
    expect(errors).toEqual([]);
    await context.close();
  });

  it("a meeting that ends as it starts, at Monday 00:00, is not drawn over the week and leaves its hours free to click", async () => {
    const meetings = [{ id: "m2", proposer: "bob", subject: "Empty slot", startsAt: "2026-06-14T22:00:00Z", endsAt: "2026-06-14T22:00:00Z" }];
    const { page, context, errors } = await openOrganization(orgScenario({ meetings }));
    await cell(page, "2-9").waitFor();
    await expect.poll(async () => (await apiCalls(page, "GET", "/api/meetings")).length).toBeGreaterThan(0);
    await cell(page, "2-9").click();
    await page.locator(".proposal-card").waitFor();
    expect(await page.locator(".avail-proposal").textContent()).toBe("New · 09:00–10:00");
    expect(await page.locator(".avail-meeting").count()).toBe(0);
    await page.screenshot({ path: join(artefacts, "availability-meeting-of-no-length.png") });
    expect(errors).toEqual([]);
    await context.close();
  });

  it("a click on the user's meeting opens it to edit and delete; another member's meeting does nothing; Paint Mine closes a proposal", async () => {
    const { page, context } = await openOrganization(orgScenario(team));
    await clickMeeting(page, "Sprint review");
    const card = page.locator(".proposal-card");
    await card.waitFor();
    expect(await card.getByPlaceholder("Meeting purpose").inputValue()).toBe("Sprint review");
    expect(await page.locator(".avail-meeting--active").count()).toBe(1);
    expect(await page.locator(".avail-proposal").textContent()).toBe("Edit · 22:00–24:00");
    await card.getByPlaceholder("Meeting purpose").fill("Sprint review and demo");
    await card.getByRole("button", { name: "Save" }).click();
    await expect.poll(() => apiCalls(page, "PATCH", "/api/meetings/m1")).toHaveLength(1);
    expect((await apiCalls(page, "PATCH", "/api/meetings/m1"))[0].body.subject).toBe("Sprint review and demo");

    await clickMeeting(page, "Sprint review");
    await card.getByRole("button", { name: "Delete" }).click();
    await expect.poll(() => apiCalls(page, "DELETE", "/api/meetings/m1")).toHaveLength(1);

    // Bob's meeting: not the user's, and the user is no administrator.
    await clickMeeting(page, "Bob's sync");
    expect(await card.count()).toBe(0);

    await drag(page, "3-5", "3-6");
    await page.mouse.up();
    await card.waitFor();
    await page.getByRole("button", { name: "Paint Mine" }).click();
    expect(await card.count()).toBe(0);
    expect(await page.evaluate(() => localStorage.getItem("nrv-availability-mode"))).toBe("paint");
    await context.close();
  });

  it("an administrator may edit another member's meeting; a failed save shows its text until OK", async () => {
    const scenario = orgScenario({ ...team, role: "admin" });
    scenario.api["PATCH /api/meetings/m2"] = { status: 400, body: { error: "The meeting must end after it starts.", code: "bad-request" } };
    const { page, context } = await openOrganization(scenario);
    await clickMeeting(page, "Bob's sync");
    await page.locator(".proposal-card").getByRole("button", { name: "Save" }).click();
    const error = page.locator(".avail-error");
    await expect.poll(() => error.textContent()).toBe("The meeting must end after it starts.OK");
    await error.getByRole("button", { name: "OK" }).click();
    expect(await error.count()).toBe(0);
    await context.close();
  });

  it("the week can't go before week 1; Next and Today move the week and read its meetings", async () => {
    const { page, context } = await openOrganization(orgScenario(team));
    const title = page.locator(".avail-week-title");
    await expect.poll(() => title.textContent()).toBe("Week 25 · Jun 15 – 21, 2026");
    expect(await page.getByRole("button", { name: "Previous week" }).isDisabled()).toBe(true);
    await page.getByRole("button", { name: "Next week" }).click();
    await expect.poll(() => title.textContent()).toBe("Week 26 · Jun 22 – 28, 2026");
    expect(await page.locator(".avail-meeting").count()).toBe(0);
    await expect.poll(async () => (await apiCalls(page, "GET", "/api/meetings")).at(-1)?.path).toContain(encodeURIComponent("2026-06-21T22:00:00.000Z"));
    await page.getByRole("button", { name: "Today" }).click();
    await expect.poll(() => title.textContent()).toBe("Week 25 · Jun 15 – 21, 2026");
    expect(await page.locator(".avail-now").count()).toBe(7);
    expect(await page.locator(".avail-now-pill").textContent()).toBe("10:30");
    await context.close();
  });
});
