// The time zones a person or the server can choose, and the nearest of them to any other zone.
export const TIMEZONES: readonly string[] = [
  "Pacific/Honolulu",
  "America/Anchorage",
  "America/Los_Angeles",
  "America/Denver",
  "America/Chicago",
  "America/New_York",
  "America/Sao_Paulo",
  "UTC",
  "Europe/London",
  "Europe/Paris",
  "Europe/Athens",
  "Europe/Moscow",
  "Asia/Dubai",
  "Asia/Kolkata",
  "Asia/Bangkok",
  "Asia/Shanghai",
  "Asia/Tokyo",
  "Australia/Sydney",
  "Pacific/Auckland",
];

export function timezoneLabel(zone: string): string {
  return zone.replaceAll("_", " ");
}

// The zone's offset from UTC in minutes at the date, or null when the platform doesn't know the zone.
export function zoneOffsetMinutes(zone: string, date: Date): number | null {
  let name: string | undefined;
  try {
    name = new Intl.DateTimeFormat("en-US", { timeZone: zone, timeZoneName: "longOffset" })
      .formatToParts(date)
      .find((p) => p.type === "timeZoneName")?.value;
  } catch {
    return null;
  }
  if (!name) return null;
  if (name === "GMT") return 0;
  const m = /^GMT([+-])(\d{2}):(\d{2})$/.exec(name);
  if (!m) return null;
  const minutes = Number(m[2]) * 60 + Number(m[3]);
  return m[1] === "-" ? -minutes : minutes;
}

export function nearestTimezone(zone: unknown, date: Date = new Date()): string {
  if (typeof zone !== "string" || zone === "") return "UTC";
  if (TIMEZONES.includes(zone)) return zone;
  const offset = zoneOffsetMinutes(zone, date);
  if (offset === null) return "UTC";
  let best = "UTC";
  let bestDistance = Infinity;
  for (const candidate of TIMEZONES) {
    const o = zoneOffsetMinutes(candidate, date);
    if (o === null) continue;
    const distance = Math.abs(o - offset);
    if (distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  }
  return best;
}
