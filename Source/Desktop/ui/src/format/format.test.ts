import { afterAll, describe, expect, it } from "vitest";
import { formatBytes, formatIsoTime, formatLocalTime, lastSeenText, plural } from "./format";

const originalTz = process.env.TZ;
afterAll(() => {
  process.env.TZ = originalTz;
});

describe("formatBytes", () => {
  it.each<[number | null | undefined, string]>([
    [undefined, "--"],
    [null, "--"],
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "1.5 KB"],
    [1048576, "1 MB"],
    [123456789, "118 MB"],
    [1024 ** 4, "1 TB"],
    [1024 ** 5, "1024 TB"],
  ])("%s gives %s", (n, text) => expect(formatBytes(n)).toBe(text));
});

describe("times in fixed zones", () => {
  const at = Date.UTC(2026, 0, 5, 23, 7);
  it.each([
    ["UTC", "2026-01-05 23:07"],
    ["Asia/Kolkata", "2026-01-06 04:37"],
    ["America/New_York", "2026-01-05 18:07"],
  ])("formatLocalTime in %s", (zone, text) => {
    process.env.TZ = zone;
    expect(formatLocalTime(at)).toBe(text);
    expect(formatLocalTime(undefined)).toBe("--");
  });

  it.each([
    ["2026-01-05T23:07:00Z", "2026-01-06 04:37"],
    ["2026-01-05T23:07:00.123Z", "2026-01-06 04:37"],
    ["2026-01-05T23:07:00+01:00", "2026-01-06 03:37"],
    ["2026-01-05T23:07:00-0230", "2026-01-06 07:07"],
    ["2026-01-05", "2026-01-05"],
    ["2026-13-45T99:00:00Z", "2026-13-45T99:00:00Z"],
    // days the month doesn't have are no date, though the platform's reader moves them into the next month
    ["2026-02-30T10:00:00Z", "2026-02-30T10:00:00Z"],
    ["2026-04-31T10:00:00Z", "2026-04-31T10:00:00Z"],
    ["2026-02-29T10:00:00Z", "2026-02-29T10:00:00Z"],
    ["2028-02-29T10:00:00Z", "2028-02-29 15:30"],
    ["2026-01-00T10:00:00Z", "2026-01-00T10:00:00Z"],
    ["", ""],
    ["yesterday", "yesterday"],
  ])("formatIsoTime(%s) in Asia/Kolkata", (text, shown) => {
    process.env.TZ = "Asia/Kolkata";
    expect(formatIsoTime(text)).toBe(shown);
  });

  it("formatIsoTime of nothing is the empty text", () => expect(formatIsoTime(undefined)).toBe(""));

  // A file time or time stamp the platform can't place as a date (beyond its +-8.64e15 ms) is no value,
  // and a year before 1000 still reads with four digits (a server's "no time yet" is year 1).
  it.each<[number | string, string]>([
    [8.64e15 + 1, "--"],
    [-8.64e15 - 1, "--"],
    [1e20, "--"],
    [Date.UTC(999, 4, 6, 7, 8), "0999-05-06 07:08"],
    ["0001-01-01T00:00:00Z", "0001-01-01 00:00"],
  ])("%s in UTC reads %s", (value, shown) => {
    process.env.TZ = "UTC";
    expect(typeof value === "number" ? formatLocalTime(value) : formatIsoTime(value)).toBe(shown);
  });
});

describe("lastSeenText", () => {
  const now = Date.UTC(2026, 5, 1, 12, 0, 0);
  it.each<[unknown, number | undefined, string]>([
    [now - 90_000, undefined, "online"],
    [now - 150_000, undefined, "3 min ago"],
    [now - 150_000, 200, "online"],
    [now - 121_000, undefined, "2 min ago"],
    [now + 60_000, undefined, "online"],
    [now - 59 * 60_000, undefined, "59 min ago"],
    [now - 60 * 60_000, undefined, "1 h ago"],
    [now - 30 * 3600_000, undefined, "Yesterday"],
    [now - 40 * 3600_000, undefined, "2 d ago"],
    [new Date(now - 90_000).toISOString(), undefined, "online"],
    ["not a time", undefined, "—"],
    [null, undefined, "—"],
  ])("%s (window %s) reads %s", (time, windowSeconds, text) => expect(lastSeenText(time, windowSeconds, now)).toBe(text));
});

describe("plural", () => {
  it.each<[number, string, string | undefined, string]>([
    [1, "file", undefined, "1 file"],
    [0, "file", undefined, "0 files"],
    [2, "copy", "copies", "2 copies"],
    [1, "copy", "copies", "1 copy"],
  ])("%s %s", (n, noun, pl, text) => expect(plural(n, noun, pl)).toBe(text));
});
