// The members panel's search, order and groups, and the local time shown for a member.
import type { Member } from "../state/PeopleProvider";

export interface MemberGroup {
  label: "Online" | "Offline";
  members: Member[];
}

const text = (v: unknown) => (typeof v === "string" ? v : "");
export const displayNameOf = (m: Member) => text(m.displayName) || m.handle;

export function matchesSearch(m: Member, search: string): boolean {
  const needle = search.trim().toLowerCase();
  if (needle === "") return true;
  return [text(m.displayName), m.handle, text(m.statusLine)].join(" ").toLowerCase().includes(needle);
}

// The signed-in user first, then by display name in the locale's order; online before offline.
export function memberGroups(members: readonly Member[], search: string, me: string | null | undefined): MemberGroup[] {
  const own = (me ?? "").toLowerCase();
  const isMe = (m: Member) => own !== "" && m.handle.toLowerCase() === own;
  const collator = new Intl.Collator();
  const sorted = members
    .filter((m) => matchesSearch(m, search))
    .sort((a, b) => Number(isMe(b)) - Number(isMe(a)) || collator.compare(displayNameOf(a), displayNameOf(b)));
  const groups: MemberGroup[] = [
    { label: "Online", members: sorted.filter((m) => m.online === true) },
    { label: "Offline", members: sorted.filter((m) => m.online !== true) },
  ];
  return groups.filter((g) => g.members.length > 0);
}

// The time in the member's zone, or nothing for a zone the platform doesn't know.
export function localTimeIn(zone: unknown, now: Date, locale?: string): string | null {
  if (typeof zone !== "string" || zone === "") return null;
  try {
    return new Intl.DateTimeFormat(locale, { timeZone: zone, hour: "numeric", minute: "2-digit" }).format(now);
  } catch {
    return null;
  }
}

// What a status edit sends: the trimmed text when it differs from the current status, else nothing.
export function statusToSend(typed: string, current: unknown): string | null {
  const next = typed.trim();
  return next === text(current) ? null : next;
}
