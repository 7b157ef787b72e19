// Texts of the backups panel: the running job, the transfers, the check state.
import { formatIsoTime } from "../format/format";
import type { TransferRecord } from "../state/transfers";

export type BackupJobKind = "backup" | "check" | "restore";

export const JOB_KINDS: Record<string, BackupJobKind> = {
  "backup.create": "backup",
  "backup.verify": "check",
  "backup.restore": "restore",
};

export const BACKUP_FILTER = { name: "Norvane backup", extensions: ["nrvbak"] };

export interface Backup {
  name: string;
  projectName?: string;
  size?: number;
  createdAt?: string;
  verifiedAt?: string;
  origin?: string;
}

// A backup job's name is the project it backs up (the one chosen when it began, or the target of one begun
// elsewhere); the project chosen now in the box is only the fallback.
export function jobStatusText(job: { kind: BackupJobKind; name: string }, projectName: string | null): string {
  if (job.kind === "backup") return `Backing up ${job.name || projectName || "the project"}…`;
  return job.kind === "check" ? `Checking ${job.name}…` : `Restoring ${job.name}…`;
}

export function transferStatus(t: TransferRecord): { text: string; tip: string } {
  const upload = t.kind === "upload";
  const verb = upload ? (t.bytes ? "Uploading" : "Checking") : "Downloading";
  return {
    text: `${verb} ${t.path ?? ""} · keeps going if you leave`,
    tip:
      "Closing this doesn't stop it. If the connection drops, " +
      (upload ? "choose the same file again" : "download it again to the same file") +
      " and it carries on from where it stopped.",
  };
}

// Where a finished download was written: the file chosen here when this page started it, else the local
// file the service names (`to`), else its `path` (for backups, the backup's name).
export function savedPath(t: TransferRecord, chosen?: string): string {
  return chosen ?? t.to ?? t.path ?? "";
}

export function transferEndText(t: TransferRecord, chosen?: string): string | null {
  if (t.error) return `${t.kind === "upload" ? "Uploading" : "Downloading"} ${t.path ?? ""} stopped: ${t.error}`;
  if (t.kind === "download") return `Saved ${savedPath(t, chosen)}.`;
  return null;
}

export type CheckState = { text: string; tone: "muted" | "bad" | "good" | "warn"; tip?: string };

export function checkState(backup: Backup, problems: string[] | undefined, checking: boolean): CheckState {
  if (checking) return { text: "◌ Checking…", tone: "muted" };
  if (problems && problems.length > 0) {
    return { text: `⚠ ${problems.length} ${problems.length === 1 ? "problem" : "problems"}`, tone: "bad", tip: problems.join("\n") };
  }
  if (backup.verifiedAt) return { text: `✓ Verified · ${formatIsoTime(backup.verifiedAt)}`, tone: "good" };
  return { text: "● Not checked", tone: "warn" };
}

export function backupMatches(backup: Backup, search: string): boolean {
  return `${backup.name} ${backup.projectName ?? ""}`.toLowerCase().includes(search.trim().toLowerCase());
}
