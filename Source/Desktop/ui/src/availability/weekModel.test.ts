// @vitest-environment node
// The week model in several computer zones (the process's TZ is set per case), with every date pinned.
import { afterAll, describe, expect, it } from "vitest";
import {
  clockText,
  computerZone,
  hourLabel,
  hourNumbersOfSlotKeys,
  isoWeek,
  meetingCovers,
  meetingFromServer,
  moveRange,
  moveSlot,
  rangeInShownOrder,
  rangeSegments,
  rangeSlots,
  slotKeysOfHourNumbers,
  slotOfHourNumber,
  slotTime,
  storedInWeek,
  todayMarker,
  weekDay,
  weekNumberOf,
  zoneShift,
} from "./weekModel";

const originalZone = process.env.TZ;
afterAll(() => {
  process.env.TZ = originalZone;
});
const inZone = (zone: string) => {
  process.env.TZ = zone;
};

describe("week numbers", () => {
  it.each([
    // zone, local date, week
    ["UTC", [2026, 5, 15], 1],
    ["UTC", [2026, 5, 21, 23], 1],
    ["UTC", [2026, 5, 22], 2],
    ["UTC", [2026, 5, 14, 23], 0],
    ["Europe/Berlin", [2026, 5, 15, 0, 30], 1],
    ["Europe/Berlin", [2026, 5, 14, 23, 30], 0],
    // after the autumn change (a local day of 25 hours on the way)
    ["Europe/Berlin", [2026, 10, 2], 21],
    ["Europe/Berlin", [2026, 10, 1, 23], 20],
    // before the spring change, in winter time
    ["Europe/Berlin", [2026, 2, 23], -11],
    ["America/New_York", [2026, 2, 8, 3], -14],
    ["America/New_York", [2026, 10, 2], 21],
    // Summer time begins after the first Monday: the local midnight comes an hour early, still the new week
    ["Australia/Sydney", [2026, 10, 2], 21],
    ["Australia/Sydney", [2026, 10, 1, 23, 59], 20],
    ["Pacific/Auckland", [2026, 9, 12], 18],
    ["Asia/Kolkata", [2026, 5, 22, 0, 1], 2],
  ])("%s %j is in week %i", (zone, parts, week) => {
    inZone(zone);
    const [y, m, d, h = 0, min = 0] = parts as number[];
    expect(weekNumberOf(new Date(y, m, d, h, min))).toBe(week);
  });

  it.each(["UTC", "Europe/Berlin", "Australia/Sydney", "America/New_York"])(
    "%s: the Monday of every week from -30 to 60 is in that week and is a Monday",
    (zone) => {
      inZone(zone);
      for (let week = -30; week <= 60; week++) {
        const monday = weekDay(week);
        expect(weekNumberOf(monday)).toBe(week);
        expect(monday.getDay()).toBe(1);
        expect(weekNumberOf(weekDay(week, 6))).toBe(week);
      }
    },
  );

  it.each([
    [[2026, 5, 15], 25],
    [[2026, 11, 28], 53],
    [[2027, 0, 4], 1],
    [[2025, 11, 29], 1],
  ])("ISO week of %j is %i", (parts, week) => {
    inZone("Europe/Berlin");
    const [y, m, d] = parts;
    expect(isoWeek(new Date(y, m, d))).toBe(week);
  });
});

describe("slots and ranges", () => {
  it.each([
    [{ day: 6, hour: 22 }, 3, { day: 0, hour: 1 }],
    [{ day: 0, hour: 1 }, -3, { day: 6, hour: 22 }],
    [{ day: 2, hour: 9 }, 0, { day: 2, hour: 9 }],
    [{ day: 3, hour: 23 }, 168 * 2 + 1, { day: 4, hour: 0 }],
  ])("moving %j by %i gives %j (wrapping at 168)", (slot, hours, moved) => {
    expect(moveSlot(slot, hours)).toEqual(moved);
  });

  it.each([
    ["one day", { startDay: 4, startHour: 22, endDay: 4, endHour: 24 }, [{ day: 4, startHour: 22, endHour: 24 }]],
    [
      "three days",
      { startDay: 0, startHour: 22, endDay: 2, endHour: 3 },
      [
        { day: 0, startHour: 22, endHour: 24 },
        { day: 1, startHour: 0, endHour: 24 },
        { day: 2, startHour: 0, endHour: 3 },
      ],
    ],
    ["last slot before the start", { startDay: 6, startHour: 23, endDay: 0, endHour: 2 }, []],
  ])("segments of %s", (_name, range, segments) => {
    expect(rangeSegments(range)).toEqual(segments);
  });

  it("moving a range moves its start and last slot and makes the end exclusive again", () => {
    expect(moveRange({ startDay: 6, startHour: 22, endDay: 6, endHour: 24 }, 3)).toEqual({ startDay: 0, startHour: 1, endDay: 0, endHour: 3 });
    // Start before the end of Sunday, last slot after: the moved range has no segments.
    const split = moveRange({ startDay: 6, startHour: 20, endDay: 6, endHour: 24 }, 2);
    expect(split).toEqual({ startDay: 6, startHour: 22, endDay: 0, endHour: 2 });
    expect(rangeSegments(split)).toEqual([]);
  });
});

describe("a span dragged across the end of the stored week", () => {
  it.each([
    // stored ends as reported, shift, the range
    ["in index order without a shift", { day: 2, hour: 10 }, { day: 2, hour: 9 }, 0, { startDay: 2, startHour: 9, endDay: 2, endHour: 11 }],
    ["3 h ahead, shown Mon 01:00 to 04:00", { day: 6, hour: 22 }, { day: 0, hour: 1 }, 3, { startDay: 6, startHour: 22, endDay: 0, endHour: 2 }],
    ["the same dragged upwards", { day: 0, hour: 1 }, { day: 6, hour: 22 }, 3, { startDay: 6, startHour: 22, endDay: 0, endHour: 2 }],
    ["3 h behind, shown Sun 20:00 to 22:00", { day: 0, hour: 1 }, { day: 6, hour: 23 }, -3, { startDay: 6, startHour: 23, endDay: 0, endHour: 2 }],
  ])("%s: ordered as shown", (_name, a, b, shift, range) => {
    expect(rangeInShownOrder(a, b, shift)).toEqual(range);
  });

  it.each([
    ["within the week", { startDay: 2, startHour: 9, endDay: 2, endHour: 11 }, ["2-9", "2-10"]],
    ["past the end of Sunday", { startDay: 6, startHour: 22, endDay: 0, endHour: 2 }, ["6-22", "6-23", "0-0", "0-1"]],
  ])("the slots of a range %s", (_name, range, keys) => {
    expect(rangeSlots(range).map((s) => `${s.day}-${s.hour}`)).toEqual(keys);
  });

  it.each([
    // computer zone, shown range, shift, instants sent for week 1
    ["the start wraps: from the shown week's Sunday into the week after", "UTC", [0, 1, 0, 5], 3, ["2026-06-21T22:00:00Z", "2026-06-22T02:00:00Z"]],
    ["the end wraps into the week after", "UTC", [6, 20, 6, 23], -3, ["2026-06-21T23:00:00Z", "2026-06-22T02:00:00Z"]],
    ["the start wraps, in Berlin against Tokyo", "Europe/Berlin", [0, 3, 0, 9], 7, ["2026-06-21T18:00:00Z", "2026-06-22T00:00:00Z"]],
    // Not wrapping in stored coordinates: both ends in the shown week, as the week draws them.
    ["no wrap", "UTC", [2, 12, 2, 14], 3, ["2026-06-17T09:00:00Z", "2026-06-17T11:00:00Z"]],
    ["both ends moved past the start of the week", "UTC", [0, 0, 0, 2], 3, ["2026-06-21T21:00:00Z", "2026-06-21T23:00:00Z"]],
    ["shown to Sunday 24:00", "UTC", [6, 22, 6, 24], 3, ["2026-06-21T19:00:00Z", "2026-06-21T21:00:00Z"]],
    ["an end chosen before the start, no shift", "UTC", [2, 10, 2, 6], 0, ["2026-06-17T10:00:00Z", "2026-06-17T06:00:00Z"]],
    // The end selector's first entry, Monday 12 AM, is the start of the shown week, not the end of it.
    ["an end chosen at Monday 00:00", "UTC", [0, 10, 0, 0], 0, ["2026-06-15T10:00:00Z", "2026-06-15T00:00:00Z"]],
    ["an end chosen at the start, Monday 00:00", "UTC", [0, 0, 0, 0], 0, ["2026-06-15T00:00:00Z", "2026-06-15T00:00:00Z"]],
    ["an end chosen before the start, at stored Monday 00:00", "UTC", [0, 10, 0, 3], 3, ["2026-06-15T07:00:00Z", "2026-06-15T00:00:00Z"]],
  ])("%s: sent as seen", (_name, zone, [startDay, startHour, endDay, endHour], shift, [startsAt, endsAt]) => {
    inZone(zone);
    const r = storedInWeek({ startDay, startHour, endDay, endHour }, shift, 1);
    expect([slotTime(r.startWeek, r.startDay, r.startHour), slotTime(r.endWeek, r.endDay, r.endHour)]).toEqual([
      startsAt.replace("Z", ".000Z"),
      endsAt.replace("Z", ".000Z"),
    ]);
  });

  it.each([
    // shown range, shift
    ["3 h ahead, over the start of Monday", [0, 1, 0, 5], 3],
    ["3 h behind, over the end of Sunday", [6, 20, 6, 23], -3],
    ["without a wrap", [2, 12, 2, 14], 3],
  ])("%s: read back in the shown week at the place it was shown", (_name, [startDay, startHour, endDay, endHour], shift) => {
    inZone("UTC");
    const shown = { startDay, startHour, endDay, endHour };
    const r = storedInWeek(shown, shift, 1);
    const back = meetingFromServer({
      id: "m",
      startsAt: slotTime(r.startWeek, r.startDay, r.startHour),
      endsAt: slotTime(r.endWeek, r.endDay, r.endHour),
    });
    expect(back?.weekNumber).toBe(1);
    expect(moveRange(back!, shift)).toEqual(shown);
  });

  it.each([
    // meeting (stored), slot, shift, covered
    ["a plain meeting, inside", [2, 9, 2, 11], [2, 10], 0, true],
    ["a plain meeting, after it", [2, 9, 2, 11], [2, 11], 0, false],
    ["wrapping, drawn over the start of Monday: before the end of Sunday", [6, 22, 0, 2], [6, 23], 3, true],
    ["wrapping, drawn over the start of Monday: after it", [6, 22, 0, 2], [0, 1], 3, true],
    ["wrapping, drawn over the start of Monday: outside", [6, 22, 0, 2], [0, 2], 3, false],
    ["wrapping and not drawn (its shown form wraps too)", [6, 22, 0, 2], [6, 23], 0, false],
    ["not wrapping, shown 4 h behind over the end of Sunday, so not drawn", [0, 0, 0, 6], [0, 1], -4, false],
    ["not wrapping, shown 4 h behind and drawn on Sunday", [0, 0, 0, 3], [0, 1], -4, true],
  ])("a meeting's cover: %s", (_name, [startDay, startHour, endDay, endHour], [day, hour], shift, covered) => {
    expect(meetingCovers({ startDay, startHour, endDay, endHour }, { day, hour }, shift)).toBe(covered);
  });
});

describe("the shift between zones", () => {
  it.each([
    // chosen, computer, week (its Monday's local midnight decides), shift
    ["Europe/Berlin", "Europe/Berlin", 1, 0],
    ["Asia/Tokyo", "Europe/Berlin", 1, 7],
    ["America/New_York", "Europe/Berlin", -14, -6],
    // New York changed on 8 March, Berlin not yet
    ["America/New_York", "Europe/Berlin", -13, -5],
    ["America/New_York", "Europe/Berlin", -11, -5],
    ["America/New_York", "Europe/Berlin", -10, -6],
    // Berlin changed back on 25 October, New York on 1 November
    ["America/New_York", "Europe/Berlin", 20, -5],
    ["America/New_York", "Europe/Berlin", 21, -6],
    ["Australia/Sydney", "Europe/Berlin", 1, 8],
    ["Australia/Sydney", "Europe/Berlin", 21, 10],
    // half and three-quarter hours round to whole ones
    ["Asia/Kolkata", "UTC", 1, 6],
    ["UTC", "Asia/Kolkata", 1, -5],
    ["Asia/Kathmandu", "UTC", 1, 6],
    ["America/St_Johns", "UTC", 1, -2],
    ["Nowhere/Atlantis", "Europe/Berlin", 1, 0],
    ["", "Europe/Berlin", 1, 0],
  ])("%s against %s in week %i: %i h", (chosen, computer, week, shift) => {
    inZone(computer || "UTC");
    expect(zoneShift(chosen, computer, week)).toBe(shift);
  });

  it("reads the computer's zone", () => {
    inZone("Asia/Tokyo");
    expect(computerZone()).toBe("Asia/Tokyo");
  });
});

describe("server hour numbers and stored slots", () => {
  it.each([
    ["UTC", 0, "0-0"],
    ["UTC", 167, "6-23"],
    ["UTC", 168 + 5, "0-5"],
    ["UTC", -1, "6-23"],
    ["Europe/Berlin", 0, "0-2"],
    ["Europe/Berlin", 166, "0-0"],
    ["Europe/Berlin", 167, "0-1"],
    ["America/New_York", 0, "6-20"],
    ["America/New_York", 4, "0-0"],
    ["Asia/Kolkata", 0, "0-5"],
    ["Asia/Kolkata", 157, "6-18"],
  ])("%s: hour number %i is stored slot %s", (zone, hour, key) => {
    inZone(zone);
    const slot = slotOfHourNumber(hour);
    expect(`${slot.day}-${slot.hour}`).toBe(key);
  });

  it.each(["UTC", "Europe/Berlin", "America/New_York", "Asia/Kolkata", "Australia/Sydney"])(
    "%s: every hour number comes back from its key, sorted and distinct",
    (zone) => {
      inZone(zone);
      const all = Array.from({ length: 168 }, (_, h) => h);
      const keys = slotKeysOfHourNumbers([...all].reverse());
      expect(keys).toHaveLength(168);
      expect(hourNumbersOfSlotKeys([...keys, ...keys])).toEqual(all);
    },
  );

  it("drops keys that no hour number gives and reads numbers modulo 168", () => {
    inZone("Europe/Berlin");
    expect(hourNumbersOfSlotKeys(["7-0", "x", "0-24", "0-0", "0-2"])).toEqual([0, 166]);
    expect(slotKeysOfHourNumbers([2, 170, "3", null])).toEqual(["0-4"]);
  });
});

describe("meetings", () => {
  it.each([
    // zone, startsAt, endsAt, as held
    ["Europe/Berlin", "2026-06-19T20:00:00Z", "2026-06-19T22:00:00Z", { weekNumber: 1, startDay: 4, startHour: 22, endDay: 4, endHour: 24 }],
    ["UTC", "2026-06-21T23:00:00Z", "2026-06-22T00:00:00Z", { weekNumber: 1, startDay: 6, startHour: 23, endDay: 6, endHour: 24 }],
    ["UTC", "2026-06-17T09:30:00Z", "2026-06-17T11:15:00Z", { weekNumber: 1, startDay: 2, startHour: 9, endDay: 2, endHour: 11 }],
    ["UTC", "2026-06-17T09:00:00Z", "2026-06-18T03:00:00Z", { weekNumber: 1, startDay: 2, startHour: 9, endDay: 3, endHour: 3 }],
    // across the spring change in New York: 01:00 EST to 04:00 EDT
    ["America/New_York", "2026-03-08T06:00:00Z", "2026-03-08T08:00:00Z", { weekNumber: -14, startDay: 6, startHour: 1, endDay: 6, endHour: 4 }],
    // the autumn change in Berlin: a meeting ending at the midnight after the 25-hour day
    ["Europe/Berlin", "2026-10-25T20:00:00Z", "2026-10-25T23:00:00Z", { weekNumber: 19, startDay: 6, startHour: 21, endDay: 6, endHour: 24 }],
  ])("%s: %s – %s", (zone, startsAt, endsAt, held) => {
    inZone(zone);
    const meeting = meetingFromServer({ id: "m1", proposer: "ada", subject: "Sync", startsAt, endsAt });
    expect(meeting).toEqual({ id: "m1", proposer: "ada", subject: "Sync", ...held });
    // Sent back, whole hours give the same instants.
    if (!startsAt.includes(":30") && !endsAt.includes(":15")) {
      expect(slotTime(held.weekNumber, held.startDay, held.startHour)).toBe(startsAt.replace("Z", ".000Z"));
      expect(slotTime(held.weekNumber, held.endDay, held.endHour)).toBe(endsAt.replace("Z", ".000Z"));
    }
  });

  // When the clock turns back during a meeting its end reads as the start's hour or earlier; it still holds
  // the hour it starts in, so that it is drawn and can be opened.
  it.each([
    // zone, startsAt, endsAt, as held
    ["Europe/Berlin", "2026-10-25T00:00:00Z", "2026-10-25T01:00:00Z", { weekNumber: 19, startDay: 6, startHour: 2, endDay: 6, endHour: 3 }],
    ["Europe/Berlin", "2026-10-25T00:30:00Z", "2026-10-25T01:30:00Z", { weekNumber: 19, startDay: 6, startHour: 2, endDay: 6, endHour: 3 }],
    ["Australia/Lord_Howe", "2026-04-04T14:00:00Z", "2026-04-04T15:00:00Z", { weekNumber: -10, startDay: 6, startHour: 1, endDay: 6, endHour: 2 }],
    // Chile turns back from Sunday 00:00 to Saturday 23:00: the end would read as hour 23, not 24
    ["America/Santiago", "2026-04-05T02:00:00Z", "2026-04-05T03:00:00Z", { weekNumber: -10, startDay: 5, startHour: 23, endDay: 5, endHour: 24 }],
  ])("%s: %s – %s across the clock turning back", (zone, startsAt, endsAt, held) => {
    inZone(zone);
    const meeting = meetingFromServer({ id: "m1", proposer: "ada", subject: "Sync", startsAt, endsAt })!;
    expect(meeting).toEqual({ id: "m1", proposer: "ada", subject: "Sync", ...held });
    expect(rangeSegments(meeting)).toEqual([{ day: held.startDay, startHour: held.startHour, endHour: held.endHour }]);
  });

  // One that does not end after it starts covers no time: read as hours, one starting at Monday 00:00 would
  // run to the end of Sunday and be drawn over the whole week, taking every click on it.
  it.each([
    ["UTC", "2026-06-15T00:00:00Z", "2026-06-15T00:00:00Z"],
    ["UTC", "2026-06-17T10:00:00Z", "2026-06-17T10:00:00Z"],
    ["UTC", "2026-06-15T00:00:00Z", "2026-06-14T20:00:00Z"],
    ["Europe/Berlin", "2026-06-17T10:00:00Z", "2026-06-17T06:00:00Z"],
  ])("%s: %s – %s gives no meeting", (zone, startsAt, endsAt) => {
    inZone(zone);
    expect(meetingFromServer({ id: "m1", proposer: "ada", subject: "Sync", startsAt, endsAt })).toBeNull();
  });

  it("an unreadable time gives no meeting", () => {
    expect(meetingFromServer({ id: "x", startsAt: "soon", endsAt: "2026-06-19T22:00:00Z" })).toBeNull();
  });
});

describe("the today marker and clock texts", () => {
  it.each([
    ["Wednesday 10:30, shift 3", [2026, 5, 17, 10, 30], 1, 3, { day: 2, hour: 13.5 }],
    ["Sunday 23:00 moved past the end of the week", [2026, 5, 21, 23, 0], 1, 3, { day: 0, hour: 2 }],
    ["Monday 01:00 moved before its start", [2026, 5, 15, 1, 0], 1, -3, { day: 6, hour: 22 }],
    ["another week", [2026, 5, 22, 9, 0], 1, 0, null],
  ])("%s", (_name, parts, week, shift, marker) => {
    inZone("Europe/Berlin");
    const [y, m, d, h, min] = parts as number[];
    expect(todayMarker(new Date(y, m, d, h, min), week as number, shift as number)).toEqual(marker);
  });

  it.each([
    [0, "00:00"],
    [13.5, "13:30"],
    [9.9999, "10:00"],
    [24, "24:00"],
  ])("clock text of %f is %s", (hours, text) => {
    expect(clockText(hours)).toBe(text);
  });

  it.each([
    [0, "12 AM"],
    [1, "1 AM"],
    [11, "11 AM"],
    [12, "12 PM"],
    [13, "1 PM"],
    [23, "11 PM"],
    [24, "12 AM"],
  ])("hour %i reads %s", (hour, text) => {
    expect(hourLabel(hour)).toBe(text);
  });
});
