// The toolbar's line about running uploads or downloads, with an estimate of the time left.
import { formatBytes } from "../format/format";
import type { TransferRecord } from "../state/transfers";

interface Sample {
  time: number;
  bytes: number;
}

export class RateTracker {
  private samples: Sample[] = [];

  update(time: number, bytes: number): void {
    this.samples.push({ time, bytes });
    while (this.samples.length > 2 && time - this.samples[1].time >= 20000) this.samples.shift();
  }

  remainingSeconds(done: number, total: number): number | null {
    if (total <= 0 || done >= total || this.samples.length < 2) return null;
    const a = this.samples[0];
    const b = this.samples[this.samples.length - 1];
    const span = (b.time - a.time) / 1000;
    if (span < 2 || b.bytes <= a.bytes) return null;
    return (total - done) / ((b.bytes - a.bytes) / span);
  }
}

export function estimateText(seconds: number): string {
  if (seconds < 60) return "under a minute";
  const m = Math.round(seconds / 60);
  if (m < 60) return `about ${m} min`;
  const h = Math.floor(m / 60);
  const r = m % 60;
  return r === 0 ? `about ${h} h` : `about ${h} h ${r} min`;
}

export function runningTransfers(all: readonly TransferRecord[]): { kind: "upload" | "download"; list: TransferRecord[] } | null {
  const open = all.filter((t) => !t.done && !t.backup);
  if (open.length === 0) return null;
  const kind = open.some((t) => t.kind === "upload") ? "upload" : "download";
  return { kind, list: open.filter((t) => (t.kind ?? "download") === kind) };
}

export function summaryText(kind: "upload" | "download", list: readonly TransferRecord[], remaining: number | null): string {
  const done = list.reduce((s, t) => s + (t.bytes ?? 0), 0);
  const total = list.reduce((s, t) => s + (t.total ?? 0), 0);
  const parts = [`${kind === "upload" ? "Uploading" : "Downloading"} ${list.length} ${list.length === 1 ? "file" : "files"}`, `${formatBytes(done)} of ${formatBytes(total)}`];
  if (remaining !== null) parts.push(`${estimateText(remaining)} remaining`);
  return parts.join(" · ");
}
