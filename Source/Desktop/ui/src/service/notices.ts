// The page-wide notice store behind the banner list. One value, replaced whole on every publish.
import { useSyncExternalStore } from "react";

export type NoticeLevel = "error" | "warning" | "info";

export type NoticeAction = { label: string; modal: string } | { label: string; run: () => void };

export interface Notice {
  key: string;
  level: NoticeLevel;
  text: string;
  action?: NoticeAction;
  dismissable?: boolean;
  at: number;
  dismissed: boolean;
}

export type NoticeInput = Omit<Notice, "key" | "at" | "dismissed">;

const LEVEL_ORDER: Record<NoticeLevel, number> = { error: 0, warning: 1, info: 2 };

const notices = new Map<string, Notice>();
const subscribers = new Set<() => void>();
let all: Notice[] = [];
let visible: Notice[] = [];

function publish(): void {
  all = [...notices.values()].sort((a, b) => LEVEL_ORDER[a.level] - LEVEL_ORDER[b.level] || a.at - b.at);
  visible = all.filter((n) => !n.dismissed);
  for (const s of [...subscribers]) s();
}

export function setNotice(key: string, notice: NoticeInput): void {
  const old = notices.get(key);
  if (old && old.text === notice.text && old.level === notice.level && old.action?.label === notice.action?.label) {
    return;
  }
  notices.set(key, { ...notice, key, at: old?.at ?? Date.now(), dismissed: old?.dismissed ?? false });
  publish();
}

export function hasNotice(key: string): boolean {
  return notices.has(key);
}

export function clearNotice(key: string): void {
  if (notices.delete(key)) publish();
}

export function dismissNotice(key: string): void {
  const n = notices.get(key);
  if (!n) return;
  notices.set(key, { ...n, dismissed: true });
  publish();
}

// Every notice in display order, dismissed ones included.
export function allNotices(): Notice[] {
  return all;
}

export function visibleNotices(): Notice[] {
  return visible;
}

export function subscribeNotices(listener: () => void): () => void {
  subscribers.add(listener);
  return () => {
    subscribers.delete(listener);
  };
}

// The notices that are not dismissed, in display order; redraws on every change.
export function useNotices(): Notice[] {
  return useSyncExternalStore(subscribeNotices, visibleNotices, visibleNotices);
}
