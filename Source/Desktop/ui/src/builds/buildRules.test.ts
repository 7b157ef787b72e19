import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { transferPercent } from "../ui/transferPercent";
import { buildCountText, buildMatches, localPlatform, pendingStateText, progressText, renameSelection, renameTarget, uploadedText } from "./buildRules";

const MiB = 1024 ** 2;
const GiB = 1024 ** 3;

describe("progress", () => {
  it.each([
    [536_870_912, 1_234_567_890, "0.5 of 1.1 GB"],
    [150 * MiB, 1.5 * GiB, "0.1 of 1.5 GB"],
    [100, 900, "100 B of 900 B"],
    [200 * MiB, 500 * MiB, "200 of 500 MB"],
    [0, 0, "0 B of 0 B"],
  ])("%d of %d reads %j", (done, total, text) => expect(progressText(done, total)).toBe(text));

  it.each([
    [50, 100, 50],
    [99, 100, 99],
    [1, 3, 33],
    [5, 0, 0],
    [5, undefined, 0],
  ])("%s of %s is %i%%", (bytes, total, pct) => expect(transferPercent(bytes, total)).toBe(pct));
});

describe("texts", () => {
  const now = new Date(2026, 11, 16, 15, 0);
  it.each([
    [new Date(2026, 11, 16, 9, 5).toISOString(), "Today 09:05"],
    [new Date(2026, 11, 15, 23, 59).toISOString(), "Yesterday 23:59"],
    ["not a time", "not a time"],
  ])("uploaded %s reads %s", (text, shown) => expect(uploadedText(text, now)).toBe(shown));

  describe("read as the other panels read times", () => {
    const originalTz = process.env.TZ;
    beforeAll(() => {
      process.env.TZ = "Europe/Paris";
    });
    afterAll(() => {
      process.env.TZ = originalTz;
    });
    // A text no other panel reads as a time (a day the month doesn't have, no zone, no time of day) is shown
    // as given here too, rather than as a moment the server never named.
    it.each([
      ["2026-03-02T09:05:00Z", "Today 10:05"],
      ["2026-03-01T22:59:00-01:00", "Today 00:59"],
      ["2026-03-01T22:59:00Z", "Yesterday 23:59"],
      ["2026-02-30T10:00:00Z", "2026-02-30T10:00:00Z"],
      ["2026-03-02 09:05:00", "2026-03-02 09:05:00"],
      ["2026-03-02", "2026-03-02"],
    ])("uploaded %s reads %s", (text, shown) => expect(uploadedText(text, new Date(2026, 2, 2, 12, 0))).toBe(shown));
  });

  it("an older upload is written as a full time", () => {
    expect(uploadedText(new Date(2026, 11, 10, 8, 0).toISOString(), now)).toBe("2026-12-10 08:00");
  });

  it.each([
    [10, "may still be uploading from another device"],
    [20, "choose the same file to continue"],
  ])("a pending upload touched %i minutes ago: %s", (minutes, tail) => {
    const at = Date.UTC(2026, 11, 16, 12, 0);
    const pending = { upload: "u1", name: "g.zip", size: 1000, receivedBytes: 500, touchedAt: new Date(at - minutes * 60_000).toISOString() };
    expect(pendingStateText(pending, at)).toBe(`Unfinished at 500 B of 1000 B · ${tail}`);
  });

  it.each([
    [0, 0, "No builds yet"],
    [1, 2048, "1 build · 2 KB on the server"],
    [3, 3 * GiB, "3 builds · 3 GB on the server"],
  ])("%i builds", (count, bytes, text) => expect(buildCountText(count, bytes)).toBe(text));
});

describe("search and renaming", () => {
  const build = { id: "b1", name: "Game.zip", platform: "macos", uploaderName: "Ada Byron" };
  it.each([
    ["", true],
    ["game", true],
    [" MACOS ", true],
    ["ada", true],
    ["zip ada", true],
    ["windows", false],
  ])("%j matches: %s", (q, hit) => expect(buildMatches(build, q)).toBe(hit));

  it.each([
    ["game.v2.zip", [0, 4]],
    ["game", [0, 4]],
    [".env", [0, 4]],
  ])("renaming %s selects %j", (name, range) => expect(renameSelection(name)).toEqual(range));

  it.each([
    ["new.zip", "old.zip", "new.zip"],
    [" new.zip ", "old.zip", "new.zip"],
    ["old.zip", "old.zip", null],
    ["   ", "old.zip", null],
  ])("typing %j over %j sends %j", (typed, current, sent) => expect(renameTarget(typed, current)).toBe(sent));

  it.each([
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "windows"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "macos"],
    ["Mozilla/5.0 (X11; Linux x86_64)", "linux"],
  ])("%s is %s", (ua, platform) => expect(localPlatform(ua)).toBe(platform));
});
