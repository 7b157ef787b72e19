// The module-wide store of service transfers (build and backup files), fed by "transfer" events, so a
// panel opened later shows their progress and each finished transfer is reported exactly once.
import { useSyncExternalStore } from "react";
import { daemonOp } from "../service/daemon";
import { onDaemonEvent } from "../service/daemonEvents";
import { notifyLimitHit } from "../service/limitSignal";

export interface TransferRecord {
  id: string | number;
  kind?: "upload" | "download";
  path?: string;
  bytes?: number;
  total?: number;
  done?: boolean;
  error?: string;
  backup?: boolean;
  build?: string;
  to?: string;
  upload?: string;
  reported?: boolean;
}

export const PUBLISH_INTERVAL_MS = 100;
export const LINGER_MS = 3000;

let records = new Map<string | number, TransferRecord>();
let published = new Map<string | number, TransferRecord>();
let snapshot: TransferRecord[] | null = null;
let lastPublish = -Infinity;
let pending: ReturnType<typeof setTimeout> | null = null;
const subscribers = new Set<() => void>();
const cancelledHere = new Set<string | number>();
const saved = new Map<string, string>();
// Counts "transfer" events; per id, the count at its latest event. A list of active transfers asked for
// before an id's latest event is older news than that event and must not overwrite or drop it.
let eventCount = 0;
const lastEvent = new Map<string | number, number>();
// Ids whose final event has arrived. A service doesn't reuse ids, so a running report for one of them is
// a progress report the service sent just before the end, which reached the page after it.
const ended = new Set<string | number>();

export const savedBuilds: ReadonlyMap<string, string> = saved;

function publish(): void {
  pending = null;
  lastPublish = Date.now();
  published = new Map(records);
  snapshot = null;
  for (const s of [...subscribers]) s();
}

function schedulePublish(): void {
  if (pending !== null) return;
  // Never more than one interval: a computer clock set back must not hold the next publish for as long.
  const wait = Math.min(PUBLISH_INTERVAL_MS, lastPublish + PUBLISH_INTERVAL_MS - Date.now());
  if (wait <= 0) publish();
  else pending = setTimeout(publish, wait);
}

function onTransfer(payload: Record<string, unknown>): void {
  const { event: _event, ...rest } = payload;
  const record = rest as unknown as TransferRecord;
  if (record.id === undefined || record.id === null) return;
  if (!record.done && ended.has(record.id)) return;
  if (record.done) ended.add(record.id);
  records.set(record.id, record);
  lastEvent.set(record.id, ++eventCount);
  if (record.done && !record.error && record.build && record.build !== "upload") {
    saved.set(record.build, record.to ?? record.path ?? "");
  }
  if (record.done && record.error && record.kind === "upload") notifyLimitHit();
  schedulePublish();
  if (record.done && (!record.error || (!record.backup && !record.build))) {
    setTimeout(() => {
      if (records.get(record.id)?.done) {
        records.delete(record.id);
        schedulePublish();
      }
    }, LINGER_MS);
  }
}

async function synchronise(): Promise<void> {
  const asked = eventCount;
  const newer = (id: string | number) => (lastEvent.get(id) ?? 0) > asked;
  let active: TransferRecord[];
  try {
    const answer = await daemonOp<{ active?: TransferRecord[] }>({ op: "transfers" });
    active = Array.isArray(answer?.active) ? answer.active : [];
  } catch {
    return;
  }
  const ids = new Set(active.map((a) => a.id));
  for (const [id, r] of records) if (!r.done && !ids.has(id) && !newer(id)) records.delete(id);
  // The service lists only what is still running: an id it lists is live again (a service restarted with
  // its clock set back can hand out an id once more).
  for (const a of active) {
    if (newer(a.id)) continue;
    ended.delete(a.id);
    records.set(a.id, { ...records.get(a.id), ...a, done: false });
  }
  schedulePublish();
}

// Started once by the page's shell; returns the function that stops listening.
export function watchTransfers(): () => void {
  void synchronise();
  const offs = [onDaemonEvent("connected", () => void synchronise()), onDaemonEvent("transfer", onTransfer)];
  return () => offs.forEach((off) => off());
}

function subscribe(listener: () => void): () => void {
  subscribers.add(listener);
  return () => {
    subscribers.delete(listener);
  };
}

// One shared array per publish, so views compare identity to see a change.
export function transfersSnapshot(): TransferRecord[] {
  snapshot ??= [...published.values()];
  return snapshot;
}

export function useTransfers(): TransferRecord[] {
  return useSyncExternalStore(subscribe, transfersSnapshot, transfersSnapshot);
}

export function subscribeTransfers(listener: () => void): () => void {
  return subscribe(listener);
}

// True exactly once for a finished record still in the store; a failed one then leaves the store.
export function claimTransferReport(record: TransferRecord): boolean {
  const stored = records.get(record.id);
  if (!stored || stored.reported) return false;
  stored.reported = true;
  if (stored.error) {
    records.delete(record.id);
    schedulePublish();
  }
  return true;
}

export function markCancelled(id: string | number): void {
  cancelledHere.add(id);
}

export function cancelTransfer(id: string | number): Promise<unknown> {
  markCancelled(id);
  return daemonOp({ op: "cancel", transfer: id });
}

export function wasCancelledHere(record: TransferRecord): boolean {
  return record.error === "cancelled" && cancelledHere.has(record.id);
}

// Empties the store (tests start each case from a fresh page state).
export function resetTransfersForTests(): void {
  if (pending !== null) clearTimeout(pending);
  pending = null;
  records = new Map();
  published = new Map();
  snapshot = null;
  lastPublish = -Infinity;
  cancelledHere.clear();
  saved.clear();
  lastEvent.clear();
  ended.clear();
}
