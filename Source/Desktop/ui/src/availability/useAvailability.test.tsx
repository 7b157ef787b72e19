// The availability hook against a server whose answers the test hands out one by one, in the order a
// slow network can give them.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { allNotices, clearNotice, visibleNotices } from "../service/notices";
import { setSessionServer } from "../service/sessionServer";
import { useAvailability, type AvailabilityValue } from "./useAvailability";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

interface Pending {
  method: string;
  path: string;
  body: unknown;
  answer(value: unknown): void;
  fail(error: unknown): void;
}
let pending: Pending[] = [];
// Each server has a function of its own, as the session's API has; a request to another server than the
// first one names it before its method ("south GET").
const where = vi.hoisted(() => ({ server: "north", week: 1 }));
const apis = new Map<string, (method: string, path: string, body?: unknown) => Promise<unknown>>();
const apiOf = (server: string) => {
  let api = apis.get(server);
  if (!api) {
    const prefix = server === "north" ? "" : `${server} `;
    api = (method: string, path: string, body?: unknown) =>
      new Promise((answer, fail) => pending.push({ method: prefix + method, path, body, answer, fail }));
    apis.set(server, api);
  }
  return api;
};
vi.mock("../service/useApi", () => ({ useApi: () => apiOf(where.server) }));
vi.mock("../state/SessionProvider", () => ({
  useSession: () => ({ server: where.server, signedIn: true, workspace: null, account: { handle: "ada" }, isAdmin: false }),
}));
vi.mock("../state/PeopleProvider", () => ({ usePeople: () => ({ members: [{ handle: "ada", displayName: "Ada" }] }) }));

let value: AvailabilityValue;
function Probe() {
  value = useAvailability(where.week);
  return null;
}
let host: HTMLDivElement;
let root: Root;
const settle = () => act(async () => {});
const take = (method: string, path: string) => {
  const i = pending.findIndex((p) => p.method === method && p.path.startsWith(path));
  expect(i).toBeGreaterThanOrEqual(0);
  return pending.splice(i, 1)[0];
};

const originalZone = process.env.TZ;
afterAll(() => {
  process.env.TZ = originalZone;
});

beforeEach(async () => {
  process.env.TZ = "UTC";
  pending = [];
  for (const n of allNotices()) clearNotice(n.key);
  setSessionServer(undefined);
  where.server = "north";
  where.week = 1;
  host = document.createElement("div");
  root = createRoot(host);
  act(() => root.render(<Probe />));
  take("GET", "/api/meetings").answer({ meetings: [] });
  take("GET", "/api/availability").answer({ people: [{ handle: "ada", slots: [] }] });
  await settle();
});
afterEach(() => act(() => root.unmount()));

describe("saving the user's hours", () => {
  it("a read after a failed save, answered before the next save went through, keeps the hours of that save", async () => {
    let first!: Promise<void>;
    let second!: Promise<void>;
    await act(async () => {
      first = value.setMyAvailability(new Set(["0-10"]));
      second = value.setMyAvailability(new Set(["0-10", "0-11"]));
    });
    const [put1, put2] = [take("PUT", "/api/availability"), take("PUT", "/api/availability")];
    expect([put1.body, put2.body]).toEqual([{ slots: [10] }, { slots: [10, 11] }]);
    await act(async () => {
      put1.fail({ message: "The server is busy." });
      await first;
    });
    expect(value.error).toBe("The server is busy.");
    // The read reaches the server before the second save does.
    await act(async () => take("GET", "/api/availability").answer({ people: [{ handle: "ada", slots: [] }] }));
    await act(async () => {
      put2.answer({});
      await second;
    });
    expect(value.availability.ada?.sort()).toEqual(["0-10", "0-11"]);
  });
});

describe("turning to another server", () => {
  const meeting = (id: string) => ({ id, proposer: "ada", subject: "Review", startsAt: "2026-06-22T10:00:00Z", endsAt: "2026-06-22T11:00:00Z" });
  beforeEach(async () => {
    // The same handle on the first server, with hours and a meeting there.
    let saved!: Promise<void>;
    act(() => void (saved = value.setMyAvailability(new Set(["0-10"]))));
    await act(async () => {
      take("PUT", "/api/availability").answer({});
      await saved;
    });
    where.week = 2;
    await act(async () => root.render(<Probe />));
    await act(async () => take("GET", "/api/meetings").answer({ meetings: [meeting("m1")] }));
    expect([value.availability.ada, value.meetings.map((m) => m.id)]).toEqual([["0-10"], ["m1"]]);
    await act(async () => {
      where.server = "south";
      root.render(<Probe />);
    });
  });

  it.each([
    ["before the new server answers", async () => {}],
    ["when the new server's reads fail", async () => {
      await act(async () => take("south GET", "/api/availability").fail({ message: "The server is busy." }));
      await act(async () => take("south GET", "/api/meetings").fail({ message: "The server is busy." }));
    }],
  ])("shows none of the first server's hours or meetings %s", async (_when, step) => {
    await act(async () => {});
    await step();
    expect(value.availability.ada ?? []).toEqual([]);
    expect(value.meetings).toEqual([]);
  });

  it("waits for the new server's hours before they can be painted, then shows its own", async () => {
    expect(value.availabilityLoaded).toBe(false);
    await act(async () => take("south GET", "/api/availability").answer({ people: [{ handle: "ada", slots: [30] }] }));
    await act(async () => take("south GET", "/api/meetings").answer({ meetings: [meeting("m2")] }));
    expect(value.availabilityLoaded).toBe(true);
    expect([value.availability.ada, value.meetings.map((m) => m.id)]).toEqual([["1-6"], ["m2"]]);
  });
});

describe("a failure of the first server once the page has turned to another", () => {
  const busy = { message: "The server is busy." };
  const meetingDraft = { startWeek: 1, startDay: 0, startHour: 10, endWeek: 1, endDay: 0, endHour: 11, subject: "Review" };
  const turnToSouth = async () => {
    await act(async () => {
      where.server = "south";
      setSessionServer("south");
      root.render(<Probe />);
    });
    await act(async () => take("south GET", "/api/availability").answer({ people: [{ handle: "ada", slots: [] }] }));
    await act(async () => take("south GET", "/api/meetings").answer({ meetings: [] }));
  };
  // Each call is started on the first server, then fails after the turn, or (`before`) fails before it.
  it.each([
    { name: "a save of the user's hours", start: () => value.setMyAvailability(new Set(["0-10"])), call: ["PUT", "/api/availability"], told: "Saving your hours on north failed: The server is busy." },
    { name: "a proposed meeting", start: () => value.saveMeeting(meetingDraft, null), call: ["POST", "/api/meetings"], told: "Proposing the meeting on north failed: The server is busy." },
    { name: "a meeting's deletion", start: () => value.removeMeeting("m1"), call: ["DELETE", "/api/meetings/m1"], told: "Deleting the meeting on north failed: The server is busy." },
    { name: "a failure shown before the turn", start: () => value.removeMeeting("m1"), call: ["DELETE", "/api/meetings/m1"], before: true, told: null },
  ])("$name is not shown as the new server's error", async ({ start, call, before, told }) => {
    let done!: Promise<void>;
    act(() => void (done = start()));
    const [method, path] = call;
    const sent = take(method, path);
    if (before) {
      await act(async () => {
        sent.fail(busy);
        await done;
      });
      expect(value.error).toBe("The server is busy.");
    }
    await turnToSouth();
    if (!before) {
      await act(async () => {
        sent.fail(busy);
        await done;
      });
    }
    expect(value.error).toBe(null);
    expect(visibleNotices().map((n) => n.text)).toEqual(told === null ? [] : [told]);
  });
});
