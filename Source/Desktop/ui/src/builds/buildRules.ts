// Pure rules of the build drive: platforms, progress and time texts, search, renaming and the upload row.
import { formatBytes, formatIsoTime, readIsoTime } from "../format/format";

export interface Build {
  id: string;
  name: string;
  platform?: string;
  size?: number;
  sha256?: string;
  uploadedAt?: string;
  uploaderName?: string;
}

export interface PendingUpload {
  upload: string;
  name: string;
  platform?: string;
  size?: number;
  receivedBytes?: number;
  touchedAt?: string;
}

export const PLATFORMS: readonly { id: string; label: string }[] = [
  { id: "windows", label: "Windows" },
  { id: "macos", label: "macOS" },
  { id: "linux", label: "Linux" },
  { id: "android", label: "Android" },
  { id: "ios", label: "iOS" },
  { id: "console", label: "Console" },
];

export const BUILD_VIEW_KEY = "nrv-build-view";
export const STILL_UPLOADING_SECONDS = 900;

export function platformLabel(id: string | null | undefined): string {
  return PLATFORMS.find((p) => p.id === id)?.label ?? id ?? "";
}

export function localPlatform(userAgent: string): string {
  if (/Windows/i.test(userAgent)) return "windows";
  if (/Macintosh|Mac OS X/i.test(userAgent)) return "macos";
  return "linux";
}

export function fileNameOf(path: string): string {
  const parts = path.split(/[/\\]/);
  return parts[parts.length - 1];
}

// The file name a download proposes: a build's name is anyone's text, and its folder parts ("Win64/",
// "../") would point the save dialog at another folder than the remembered one.
export function saveNameOf(name: string): string {
  const last = fileNameOf(name);
  return last === "." || last === ".." ? "" : last;
}

const UNIT_SIZES: Record<string, number> = { KB: 1024, MB: 1024 ** 2, GB: 1024 ** 3, TB: 1024 ** 4 };

// "DONE of TOTAL": DONE in TOTAL's unit without the unit (whole from 100 up, one decimal below).
export function progressText(done: number, total: number): string {
  const totalText = formatBytes(total);
  const unit = totalText.split(" ")[1] ?? "";
  const size = UNIT_SIZES[unit];
  if (size === undefined) return `${formatBytes(done)} of ${totalText}`;
  const value = done / size;
  const shown = value >= 100 ? String(Math.round(value)) : String(Math.round(value * 10) / 10);
  return `${shown} of ${totalText}`;
}

const two = (n: number) => String(n).padStart(2, "0");

export function uploadedText(text: string | null | undefined, now: Date = new Date()): string {
  if (!text) return "";
  const then = readIsoTime(text);
  if (then === null) return text;
  const midnight = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
  const days = Math.round((midnight(now) - midnight(then)) / 86_400_000);
  const clock = `${two(then.getHours())}:${two(then.getMinutes())}`;
  if (days === 0) return `Today ${clock}`;
  if (days === 1) return `Yesterday ${clock}`;
  return formatIsoTime(text);
}

export function buildMatches(build: Build, search: string): boolean {
  const q = search.trim().toLowerCase();
  if (q === "") return true;
  return `${build.name} ${build.uploaderName ?? ""} ${platformLabel(build.platform)}`.toLowerCase().includes(q);
}

// The part of a name selected when renaming starts: up to the first ".", or all of it.
export function renameSelection(name: string): [number, number] {
  const dot = name.indexOf(".");
  return dot > 0 ? [0, dot] : [0, name.length];
}

// The new name to send when a rename ends, or null when nothing should be sent.
export function renameTarget(typed: string, current: string): string | null {
  const trimmed = typed.trim();
  return trimmed !== "" && trimmed !== current ? trimmed : null;
}

export function pendingStateText(pending: PendingUpload, now: number = Date.now()): string {
  const touched = Date.parse(pending.touchedAt ?? "");
  const recent = Number.isFinite(touched) && (now - touched) / 1000 < STILL_UPLOADING_SECONDS;
  return (
    `Unfinished at ${progressText(pending.receivedBytes ?? 0, pending.size ?? 0)} · ` +
    (recent ? "may still be uploading from another device" : "choose the same file to continue")
  );
}

export function buildCountText(count: number, bytes: number): string {
  if (count === 0) return "No builds yet";
  return `${count === 1 ? "1 build" : `${count} builds`} · ${formatBytes(bytes)} on the server`;
}
