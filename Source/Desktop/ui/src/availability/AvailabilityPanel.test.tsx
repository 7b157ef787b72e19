// The availability panel against servers whose answers the test hands out, with the session turned from
// one server to another, or the shown zone changed, while the panel is shown.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AvailabilityPanel } from "./AvailabilityPanel";
import { weekDay, weekNumberOf } from "./weekModel";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

interface Pending {
  what: string;
  body: unknown;
  answer(value: unknown): void;
}
let pending: Pending[] = [];
const where = vi.hoisted(() => ({ server: "north" }));
const apis = new Map<string, (method: string, path: string, body?: unknown) => Promise<unknown>>();
const apiOf = (server: string) => {
  let api = apis.get(server);
  if (!api) {
    api = (method: string, path: string, body?: unknown) =>
      new Promise((answer) => pending.push({ what: `${server} ${method} ${path.split("?")[0]}`, body, answer }));
    apis.set(server, api);
  }
  return api;
};
vi.mock("../service/useApi", () => ({ useApi: () => apiOf(where.server) }));
vi.mock("../state/SessionProvider", () => ({
  useSession: () => ({ server: where.server, signedIn: true, workspace: null, account: { handle: "ada" }, isAdmin: false }),
}));
vi.mock("../state/PeopleProvider", () => ({ usePeople: () => ({ members: [{ handle: "ada", displayName: "Ada" }] }) }));

class NoResize {
  observe() {}
  disconnect() {}
}

let host: HTMLDivElement;
let root: Root;
const settle = () => act(async () => {});
const answer = async (what: string, value: unknown) => {
  const i = pending.findIndex((p) => p.what === what);
  expect(i, what).toBeGreaterThanOrEqual(0);
  const [p] = pending.splice(i, 1);
  await act(async () => p.answer(value));
};
const card = () => host.querySelector(".proposal-card");

// The panel's weeks are in local time: each case runs in one zone on one Wednesday.
const zone = "UTC";
const today = new Date("2026-09-16T12:00:00Z");

// Monday 00:00 to 01:00 of this week, proposed by the user; built once the zone and day are set.
function mondayMeeting() {
  const monday = weekDay(weekNumberOf(new Date()));
  return {
    id: "m1",
    proposer: "ada",
    subject: "Review",
    startsAt: monday.toISOString(),
    endsAt: new Date(monday.getTime() + 3_600_000).toISOString(),
  };
}

const originalZone = process.env.TZ;
afterAll(() => {
  if (originalZone === undefined) delete process.env.TZ;
  else process.env.TZ = originalZone;
});

beforeEach(() => {
  process.env.TZ = zone;
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(today);
  (globalThis as { ResizeObserver?: unknown }).ResizeObserver ??= NoResize;
  window.localStorage.clear();
  pending = [];
  where.server = "north";
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.useRealTimers();
});

async function showOnNorth(meetings: unknown[]) {
  act(() => root.render(<AvailabilityPanel />));
  await answer("north GET /api/availability", { people: [{ handle: "ada", slots: [] }] });
  await answer("north GET /api/meetings", { meetings });
}

// A press and release on Monday's first hour: a new proposal there, or the meeting there opened.
async function pressMondayMidnight() {
  const monday = host.querySelector(".avail-bar")!;
  act(() => {
    monday.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0, clientY: 0 }));
  });
  act(() => {
    document.dispatchEvent(new MouseEvent("mouseup", { bubbles: true, button: 0 }));
  });
  await settle();
}

describe("an open proposal card when the session turns to another server", () => {
  it.each([
    { name: "a new proposal", meetings: () => [], button: "Discard" },
    { name: "a meeting being edited", meetings: () => [mondayMeeting()], button: "Delete" },
  ])("$name closes, so nothing of the first server is saved on the second", async ({ meetings, button }) => {
    await showOnNorth(meetings());
    await pressMondayMidnight();
    expect([...(card()?.querySelectorAll("button") ?? [])].map((b) => b.textContent)).toEqual([button, "Save"]);
    await act(async () => {
      where.server = "south";
      root.render(<AvailabilityPanel />);
    });
    await answer("south GET /api/availability", { people: [{ handle: "ada", slots: [] }] });
    await answer("south GET /api/meetings", { meetings: [] });
    expect(card()).toBeNull();
  });
});

describe("the save status of hours painted before the session turned to another server", () => {
  const status = () => host.querySelector(".dk-footer")?.textContent ?? "";
  it("is not shown under the other server's week, neither while it runs nor once it ended", async () => {
    window.localStorage.setItem("nrv-availability-mode", "paint");
    await showOnNorth([]);
    await pressMondayMidnight();
    expect(status()).toContain("1 h a week · saving…");
    where.server = "south";
    act(() => root.render(<AvailabilityPanel />));
    await answer("south GET /api/availability", { people: [{ handle: "ada", slots: [] }] });
    await answer("south GET /api/meetings", { meetings: [] });
    expect(status()).toContain("0 h a week");
    expect(status()).not.toContain("saving");
    await answer("north PUT /api/availability", {});
    expect(status()).not.toContain("saved");
  });
});

describe("an open proposal card when the shown time zone changes", () => {
  // Wednesday 00:00 to 01:00 in the computer's zone (UTC), proposed by the user.
  const wednesdayMeeting = () => ({
    id: "m2",
    proposer: "ada",
    subject: "Sync",
    startsAt: "2026-09-16T00:00:00.000Z",
    endsAt: "2026-09-16T01:00:00.000Z",
  });
  // A change of the zone box from the keyboard: no mouse press reaches the page.
  const chooseZone = (zoneName: string) => {
    const select = host.querySelector<HTMLSelectElement>('[aria-label="Timezone"]')!;
    act(() => {
      select.value = zoneName;
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
  };
  it.each([
    { name: "a new proposal", meetings: () => [], call: "north POST /api/meetings" },
    { name: "a meeting being edited", meetings: () => [wednesdayMeeting()], call: "north PATCH /api/meetings/m2" },
  ])("$name keeps the time selected and is saved at it", async ({ meetings, call }) => {
    await showOnNorth(meetings());
    const wednesday = host.querySelectorAll(".avail-bar")[2];
    act(() => {
      wednesday.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0, clientY: 0 }));
    });
    act(() => {
      document.dispatchEvent(new MouseEvent("mouseup", { bubbles: true, button: 0 }));
    });
    await settle();
    expect(host.querySelector(".dk-footer")?.textContent).toContain("Wed 00:00 – 01:00");

    chooseZone("Europe/Paris");
    expect(host.querySelector(".dk-footer")?.textContent).toContain("Wed 02:00 – 03:00");
    act(() => card()!.querySelector<HTMLButtonElement>(".proposal-save")!.click());
    await settle();
    const sent = pending.find((p) => p.what === call);
    expect(sent?.body).toMatchObject({ startsAt: "2026-09-16T00:00:00.000Z", endsAt: "2026-09-16T01:00:00.000Z" });
  });
});

describe("a press on an hour where a meeting is not drawn", () => {
  // Monday 00:00 to 06:00 in the computer's zone (UTC), proposed by someone else; shown in New York (4 h
  // behind) it runs from Sunday 20:00 over the end of the week, so the grid draws it nowhere.
  const hiddenMeeting = {
    id: "m3",
    proposer: "bo",
    subject: "Hidden",
    startsAt: "2026-09-14T00:00:00.000Z",
    endsAt: "2026-09-14T06:00:00.000Z",
  };
  it("opens a new proposal there", async () => {
    await showOnNorth([hiddenMeeting]);
    const select = host.querySelector<HTMLSelectElement>('[aria-label="Timezone"]')!;
    act(() => {
      select.value = "America/New_York";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(host.querySelector(".avail-meeting")).toBeNull();
    await pressMondayMidnight();
    expect([...(card()?.querySelectorAll("button") ?? [])].map((b) => b.textContent)).toEqual(["Discard", "Save"]);
    expect(host.querySelector(".dk-footer")?.textContent).toContain("Mon 00:00 – 01:00");
  });
});
