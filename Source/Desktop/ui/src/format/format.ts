// How the page writes sizes, times, ages and counts; every panel uses these, so a value reads the same everywhere.
const UNITS = ["KB", "MB", "GB", "TB"];

export function formatBytes(count: number | null | undefined): string {
  if (count === null || count === undefined || !Number.isFinite(count)) return "--";
  if (count < 1024) return `${count} B`;
  let value = count / 1024;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  const shown = value >= 100 ? String(Math.round(value)) : String(Math.round(value * 10) / 10);
  return `${shown} ${UNITS[unit]}`;
}

const two = (n: number) => String(n).padStart(2, "0");

function localText(date: Date): string {
  return `${String(date.getFullYear()).padStart(4, "0")}-${two(date.getMonth() + 1)}-${two(date.getDate())} ${two(date.getHours())}:${two(date.getMinutes())}`;
}

export function formatLocalTime(ms: number | null | undefined): string {
  if (ms === null || ms === undefined || !Number.isFinite(ms)) return "--";
  const date = new Date(ms);
  // Beyond the platform's range of dates there is no day to write.
  return Number.isNaN(date.getTime()) ? "--" : localText(date);
}

const ISO_DATE_TIME = /^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d+)?)(Z|[+-]\d{2}:?\d{2})$/;

// Whether the date part names a day of its month: the platform's reader takes "2026-02-30" as 2 March.
function isCalendarDay(date: string): boolean {
  const [year, month, day] = date.split("-").map(Number);
  return month >= 1 && month <= 12 && day >= 1 && day <= new Date(Date.UTC(year, month, 0)).getUTCDate();
}

// The moment an ISO 8601 date-time text names, or null for any other text.
export function readIsoTime(text: string): Date | null {
  const m = ISO_DATE_TIME.exec(text);
  if (!m || !isCalendarDay(m[1].slice(0, 10))) return null;
  const zone = m[2] === "Z" ? "Z" : m[2].includes(":") ? m[2] : `${m[2].slice(0, 3)}:${m[2].slice(3)}`;
  const date = new Date(m[1] + zone);
  return Number.isNaN(date.getTime()) ? null : date;
}

export function formatIsoTime(text: string | null | undefined): string {
  if (text === null || text === undefined) return "";
  const date = readIsoTime(text);
  return date === null ? text : localText(date);
}

function timeOf(time: unknown): number {
  if (typeof time === "number") return time;
  if (time instanceof Date) return time.getTime();
  if (typeof time === "string" && time !== "") return Date.parse(time);
  return Number.NaN;
}

// How long ago a person was seen: `time` is a time stamp (text, milliseconds or a date).
export function lastSeenText(time: unknown, onlineWindowSeconds?: number | null, now: number = Date.now()): string {
  const then = timeOf(time);
  if (!Number.isFinite(then)) return "—";
  const seconds = Math.max(0, (now - then) / 1000);
  if (seconds <= (onlineWindowSeconds ?? 120)) return "online";
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `${Math.max(1, minutes)} min ago`;
  const hours = Math.round(minutes / 60);
  if (hours < 24) return `${hours} h ago`;
  const days = Math.round(hours / 24);
  return days === 1 ? "Yesterday" : `${days} d ago`;
}

export function plural(count: number, noun: string, pluralNoun?: string): string {
  return `${count} ${count === 1 ? noun : (pluralNoun ?? `${noun}s`)}`;
}
