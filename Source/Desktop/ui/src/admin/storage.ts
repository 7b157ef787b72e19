// The storage figures derived from the server's statistics: capacity, free space, the bar's parts, the scale.
export interface StorageStats {
  storage?: string;
  limitBytes?: number | null;
  totalBytes?: number;
  freeBytes?: number;
  buildsBytes?: number;
  backupsBytes?: number;
  projects?: { name: string; bytes?: number; files?: number; revisions?: number }[];
}

export interface StoragePart {
  label: string;
  kind: "Project" | "Builds" | "Backups";
  colour: string;
  bytes: number;
  files?: number;
  revisions?: number;
}

export interface StorageView {
  bucket: boolean;
  limit: number;
  total: number;
  capacity: number;
  free: number | null;
  basis: "limit" | "bucket" | "disk";
  parts: StoragePart[];
}

export const PROJECT_PALETTE = ["#d9a64e", "#6fa8dc", "#8fdc96", "#c58fdc", "#dc8f8f", "#8fd1dc"];
const BUILDS_COLOUR = "#b0b0b0";
const BACKUPS_COLOUR = "#8a8a8a";

const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export function storageView(stats: StorageStats): StorageView {
  const bucket = stats.storage === "s3";
  const limit = num(stats.limitBytes);
  const total = num(stats.totalBytes);
  const projects = Array.isArray(stats.projects) ? stats.projects : [];
  const builds = num(stats.buildsBytes);
  const projectBytes = projects.reduce((sum, p) => sum + num(p.bytes), 0);
  const backups = typeof stats.backupsBytes === "number" ? stats.backupsBytes : Math.max(0, total - projectBytes - builds);
  const capacity = limit > 0 ? limit : bucket ? total : total + num(stats.freeBytes);
  const free = limit > 0 ? Math.max(0, limit - total) : bucket ? null : num(stats.freeBytes);
  const parts: StoragePart[] = [
    ...projects.map((p, i) => ({
      label: p.name,
      kind: "Project" as const,
      colour: PROJECT_PALETTE[i % PROJECT_PALETTE.length],
      bytes: num(p.bytes),
      files: num(p.files),
      revisions: num(p.revisions),
    })),
    { label: "Build Drive", kind: "Builds", colour: BUILDS_COLOUR, bytes: builds },
    { label: "Backups", kind: "Backups", colour: BACKUPS_COLOUR, bytes: backups },
  ];
  return { bucket, limit, total, capacity, free, basis: limit > 0 ? "limit" : bucket ? "bucket" : "disk", parts };
}

export function shareOf(bytes: number, capacity: number): number {
  return capacity > 0 ? (100 * bytes) / capacity : 0;
}

const G = 1024 ** 3;

export function storageScale(capacity: number): { ticks: number[]; unit: number; label: "TB" | "GB" } {
  const tera = capacity >= 2048 * G;
  const unit = tera ? 1024 * G : G;
  const r = capacity / unit;
  const d = r / 7;
  const f = 10 ** Math.floor(Math.log10(Math.max(d, 1e-9)));
  const step = [1 * f, 2 * f, 5 * f, 10 * f].find((s) => s >= d) ?? 10 * f;
  const ticks: number[] = [];
  for (let i = 0; i * step <= r + 1e-9; i++) ticks.push(Math.round(i * step * 100) / 100);
  return { ticks, unit, label: tera ? "TB" : "GB" };
}
