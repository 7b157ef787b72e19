// @vitest-environment node
import { describe, expect, it } from "vitest";
import { nearestTimezone, timezoneLabel, TIMEZONES } from "./timezones";

describe("nearestTimezone", () => {
  const winter = new Date(Date.UTC(2026, 0, 15));
  const summer = new Date(Date.UTC(2026, 6, 15));
  it.each<[unknown, Date, string]>([
    [undefined, winter, "UTC"],
    ["", winter, "UTC"],
    [42, winter, "UTC"],
    ["Mars/Olympus", winter, "UTC"],
    ["Europe/Paris", winter, "Europe/Paris"],
    ["Asia/Kathmandu", winter, "Asia/Kolkata"],
    // Same offset as London and UTC in winter: the earlier of the list wins.
    ["Africa/Abidjan", winter, "UTC"],
    ["Europe/Berlin", winter, "Europe/Paris"],
    ["Europe/Lisbon", summer, "Europe/London"],
    ["Asia/Seoul", winter, "Asia/Tokyo"],
  ])("%s on %s gives %s", (zone, date, want) => expect(nearestTimezone(zone, date)).toBe(want));

  it("offers 19 zones, labelled with spaces", () => {
    expect(TIMEZONES).toHaveLength(19);
    expect(timezoneLabel("America/Los_Angeles")).toBe("America/Los Angeles");
  });
});
