// The week and slot model of the availability panel and its grid. Slots are hours of a Monday-first week
// in the computer's local time ("stored" coordinates); the panel shows them moved by a whole number of
// hours into a chosen zone ("shown" coordinates).
import { zoneOffsetMinutes } from "../format/timezones";

export const DAY_NAMES = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"] as const;
export const WEEK_HOURS = 168;
const DAY_MS = 86_400_000;
const HOUR_MS = 3_600_000;

export interface Slot {
  day: number;
  hour: number;
}

// A span of slots; the end hour is exclusive (1 to 24).
export interface SlotRange {
  startDay: number;
  startHour: number;
  endDay: number;
  endHour: number;
}

export interface Segment {
  day: number;
  startHour: number;
  endHour: number;
}

export const slotKey = (slot: Slot): string => `${slot.day}-${slot.hour}`;
export const slotIndex = (slot: Slot): number => slot.day * 24 + slot.hour;

export function slotAt(index: number): Slot {
  const i = ((index % WEEK_HOURS) + WEEK_HOURS) % WEEK_HOURS;
  return { day: Math.floor(i / 24), hour: i % 24 };
}

export function parseSlotKey(key: string): Slot | null {
  const m = /^(\d)-(\d{1,2})$/.exec(key);
  if (!m) return null;
  const day = Number(m[1]);
  const hour = Number(m[2]);
  return day <= 6 && hour <= 23 ? { day, hour } : null;
}

export const moveSlot = (slot: Slot, hours: number): Slot => slotAt(slotIndex(slot) + hours);

export const rangeStart = (r: SlotRange): Slot => ({ day: r.startDay, hour: r.startHour });
export const rangeLast = (r: SlotRange): Slot => slotAt(r.endDay * 24 + r.endHour - 1);

// The range from a first to a last slot (inclusive), the end made exclusive.
export function rangeOf(first: Slot, last: Slot): SlotRange {
  return { startDay: first.day, startHour: first.hour, endDay: last.day, endHour: last.hour + 1 };
}

export function moveRange(range: SlotRange, hours: number): SlotRange {
  return rangeOf(moveSlot(rangeStart(range), hours), moveSlot(rangeLast(range), hours));
}

// A range moved as the proposal card holds it: an end chosen before the start moves on its own, as sent.
export function moveChosenRange(range: SlotRange, hours: number): SlotRange {
  const startIndex = slotIndex(rangeStart(range));
  const endIndex = range.endDay * 24 + range.endHour;
  if (endIndex > startIndex) return moveRange(range, hours);
  const start = slotAt(startIndex + hours);
  const end = slotAt(endIndex + hours);
  return { startDay: start.day, startHour: start.hour, endDay: end.day, endHour: end.hour };
}

// Whether a range's last slot comes before its start: it wraps past the end of Sunday.
export const rangeWraps = (r: SlotRange): boolean => slotIndex(rangeLast(r)) < slotIndex(rangeStart(r));

// The range between two stored slots in the order they are shown (moved by the shift), so that it is the
// span dragged even when its stored form wraps past the end of the week.
export function rangeInShownOrder(a: Slot, b: Slot, shift: number): SlotRange {
  const [first, last] = slotIndex(moveSlot(a, shift)) <= slotIndex(moveSlot(b, shift)) ? [a, b] : [b, a];
  return rangeOf(first, last);
}

// The range's slots from its start to its last, going on past the end of the week to its start.
export function rangeSlots(range: SlotRange): Slot[] {
  const start = slotIndex(rangeStart(range));
  const hours = ((((slotIndex(rangeLast(range)) - start) % WEEK_HOURS) + WEEK_HOURS) % WEEK_HOURS) + 1;
  return Array.from({ length: hours }, (_, i) => slotAt(start + i));
}

// A stored range with the week each of its ends lies in.
export interface WeekRange extends SlotRange {
  startWeek: number;
  endWeek: number;
}

// A range shown in week `week` moved back into stored coordinates. The shown week is the stored week turned
// by the shift, as the grid draws it: a range whose stored form wraps past the end of Sunday only by the
// shift starts in the shown week and ends in the week after, so that it is read back and drawn where it was
// shown. An end chosen before the start is sent in the shown week as chosen.
export function storedInWeek(shown: SlotRange, shift: number, week: number): WeekRange {
  const startIndex = slotIndex(rangeStart(shown));
  const endIndex = shown.endDay * 24 + shown.endHour;
  if (endIndex <= startIndex) {
    // Moved by its last slot, an end at the start of Monday would turn into the end of Sunday.
    const start = slotAt(startIndex - shift);
    const end = slotAt(endIndex - shift);
    return { startDay: start.day, startHour: start.hour, endDay: end.day, endHour: end.hour, startWeek: week, endWeek: week };
  }
  const stored = moveRange(shown, -shift);
  return { ...stored, startWeek: week, endWeek: rangeWraps(stored) && !rangeWraps(shown) ? week + 1 : week };
}

// Whether a meeting covers a stored slot, from its start slot to its last. One whose stored form wraps past
// the end of Sunday covers the slots on either side of it, where the grid draws it. One whose shown form
// wraps is not drawn and covers nothing, whether or not its stored form wraps: its empty-looking cells take
// presses for new proposals.
export function meetingCovers(meeting: SlotRange, slot: Slot, shift: number): boolean {
  if (rangeWraps(moveRange(meeting, shift))) return false;
  return rangeSlots(meeting).some((s) => slotIndex(s) === slotIndex(slot));
}

// The range's pieces per day; none when its last slot comes before its start.
export function rangeSegments(range: SlotRange): Segment[] {
  if (rangeWraps(range)) return [];
  const last = rangeLast(range);
  const out: Segment[] = [];
  for (let day = range.startDay; day <= last.day; day++) {
    out.push({
      day,
      startHour: day === range.startDay ? range.startHour : 0,
      endHour: day === last.day ? last.hour + 1 : 24,
    });
  }
  return out;
}

// Week 1 is the local week from Monday 2026-06-15.
const firstMonday = (): Date => new Date(2026, 5, 15);

const localMidnight = (date: Date): Date => new Date(date.getFullYear(), date.getMonth(), date.getDate());

// Two local midnights lie a whole number of days apart give or take a daylight-saving hour, so the day
// count is rounded: cut off, a Monday after a change to summer time would land in the week before.
export function weekNumberOf(date: Date): number {
  const days = Math.round((localMidnight(date).getTime() - firstMonday().getTime()) / DAY_MS);
  return Math.floor(days / 7) + 1;
}

// The local midnight that begins day `day` (0 Monday) of week `week`.
export function weekDay(week: number, day = 0): Date {
  return new Date(2026, 5, 15 + 7 * (week - 1) + day);
}

export const weekDates = (week: number): Date[] => DAY_NAMES.map((_, day) => weekDay(week, day));

export const dayOfWeek = (date: Date): number => (date.getDay() + 6) % 7;

// ISO 8601 week number of a date.
export function isoWeek(date: Date): number {
  const d = new Date(Date.UTC(date.getFullYear(), date.getMonth(), date.getDate()));
  const dow = (d.getUTCDay() + 6) % 7;
  d.setUTCDate(d.getUTCDate() - dow + 3);
  const firstThursday = new Date(Date.UTC(d.getUTCFullYear(), 0, 4));
  const fdow = (firstThursday.getUTCDay() + 6) % 7;
  firstThursday.setUTCDate(firstThursday.getUTCDate() - fdow + 3);
  return 1 + Math.round((d.getTime() - firstThursday.getTime()) / (7 * DAY_MS));
}

export function computerZone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone ?? "";
  } catch {
    return "";
  }
}

// Whole hours from the computer's zone to the chosen one at the start of the week; 0 when unknown.
export function zoneShift(chosen: string | null | undefined, computer: string | null | undefined, week: number): number {
  if (!chosen || !computer || chosen === computer) return 0;
  const monday = weekDay(week);
  const a = zoneOffsetMinutes(chosen, monday);
  const b = zoneOffsetMinutes(computer, monday);
  if (a === null || b === null) return 0;
  return Math.round((a - b) / 60) || 0;
}

// Server availability: hour numbers since Monday 00:00 UTC, read on a fixed reference week.
const REFERENCE = Date.UTC(2026, 9, 5);

export function slotOfHourNumber(hour: number): Slot {
  const h = ((Math.trunc(hour) % WEEK_HOURS) + WEEK_HOURS) % WEEK_HOURS;
  const d = new Date(REFERENCE + h * HOUR_MS);
  return { day: dayOfWeek(d), hour: d.getHours() };
}

export function slotKeysOfHourNumbers(hours: readonly unknown[]): string[] {
  const keys = new Set<string>();
  for (const h of hours) if (typeof h === "number" && Number.isFinite(h)) keys.add(slotKey(slotOfHourNumber(h)));
  return [...keys];
}

// The reverse: each stored key to the hour number that gives it (the larger wins), sorted and distinct.
export function hourNumbersOfSlotKeys(keys: Iterable<string>): number[] {
  const numberOf = new Map<string, number>();
  for (let h = 0; h < WEEK_HOURS; h++) numberOf.set(slotKey(slotOfHourNumber(h)), h);
  const out = new Set<number>();
  for (const key of keys) {
    const n = numberOf.get(key);
    if (n !== undefined) out.add(n);
  }
  return [...out].sort((a, b) => a - b);
}

export interface Meeting extends SlotRange {
  id: string;
  proposer: string;
  subject: string;
  weekNumber: number;
}

// The local wall-clock hour of a time, counted on a steady scale so that two of them can be compared.
const wallHour = (d: Date): number => Date.UTC(d.getFullYear(), d.getMonth(), d.getDate(), d.getHours()) / HOUR_MS;

// A server meeting read in local time; an end at local hour 0 after the start is hour 24 of the day before.
// When the clock turns back during a meeting, its end can read as the start's hour or earlier: it then holds
// the hour it starts in, rather than reading as one that ends before it starts and is not drawn. One that
// does not end after it starts covers no time and gives none: read as hours, one starting at Monday 00:00
// would otherwise run to the end of Sunday.
export function meetingFromServer(raw: Record<string, unknown>): Meeting | null {
  const start = new Date(String(raw.startsAt ?? ""));
  const end = new Date(String(raw.endsAt ?? ""));
  if (Number.isNaN(start.getTime()) || Number.isNaN(end.getTime())) return null;
  if (end.getTime() <= start.getTime()) return null;
  let endDay = dayOfWeek(end);
  let endHour = end.getHours();
  if (wallHour(end) <= wallHour(start)) {
    endDay = dayOfWeek(start);
    endHour = start.getHours() + 1;
  } else if (endHour === 0) {
    endDay = dayOfWeek(new Date(end.getFullYear(), end.getMonth(), end.getDate() - 1));
    endHour = 24;
  }
  return {
    id: String(raw.id ?? ""),
    proposer: String(raw.proposer ?? ""),
    subject: String(raw.subject ?? ""),
    weekNumber: weekNumberOf(start),
    startDay: dayOfWeek(start),
    startHour: start.getHours(),
    endDay,
    endHour,
  };
}

// The local time of a week, day and hour (24 is the next midnight) as an ISO 8601 UTC time.
export function slotTime(week: number, day: number, hour: number): string {
  return new Date(2026, 5, 15 + 7 * (week - 1) + day, hour, 0, 0, 0).toISOString();
}

// The current time's place in shown coordinates, when the shown week is the current one.
export function todayMarker(now: Date, week: number, shift: number): { day: number; hour: number } | null {
  if (weekNumberOf(now) !== week) return null;
  const raw = dayOfWeek(now) * 24 + now.getHours() + now.getMinutes() / 60 + shift;
  const pos = ((raw % WEEK_HOURS) + WEEK_HOURS) % WEEK_HOURS;
  const day = Math.floor(pos / 24);
  return { day, hour: pos - day * 24 };
}

// Fractional hours as HH:MM.
export function clockText(hours: number): string {
  let whole = Math.floor(hours);
  let minutes = Math.round((hours - whole) * 60);
  if (minutes === 60) {
    whole += 1;
    minutes = 0;
  }
  return `${String(whole).padStart(2, "0")}:${String(minutes).padStart(2, "0")}`;
}

export function hourLabel(hour: number): string {
  const h = hour % 24;
  if (h === 0) return "12 AM";
  if (h < 12) return `${h} AM`;
  if (h === 12) return "12 PM";
  return `${h - 12} PM`;
}

export function weekTitle(week: number, locale?: string): string {
  const monday = weekDay(week);
  const sunday = weekDay(week, 6);
  const format = new Intl.DateTimeFormat(locale, { day: "numeric", month: "short", year: "numeric" });
  const range =
    typeof format.formatRange === "function"
      ? format.formatRange(monday, sunday)
      : `${format.format(monday)} – ${format.format(sunday)}`;
  return `Week ${isoWeek(monday)} · ${range}`;
}
