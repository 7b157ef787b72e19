// Rules of the people administration: who may not be changed and why, the shown list, last seen.
export interface AdminUser {
  handle: string;
  displayName?: string;
  role?: string;
  removed?: boolean;
  devices?: number;
}

export interface AdminDevice {
  id?: string;
  name?: string;
  owner?: string;
  lastSeenAt?: string;
  locksHeld?: number;
  [key: string]: unknown;
}

const same = (a: string | null | undefined, b: string | null | undefined) =>
  typeof a === "string" && typeof b === "string" && a.toLowerCase() === b.toLowerCase();

// Why a person's role and removal are locked, or null when they are not.
export function protectionText(person: AdminUser, viewer: string | null | undefined, users: readonly AdminUser[]): string | null {
  if (!viewer) return "Waiting for your account to load.";
  const isViewer = same(person.handle, viewer);
  const admins = users.filter((u) => u.role === "admin" && !u.removed);
  if (person.role === "admin" && !person.removed && admins.length === 1 && same(admins[0].handle, person.handle)) {
    return isViewer
      ? "You're the only admin, so you can't stop being one or remove yourself. Make someone else an admin first."
      : "This is the only admin. Make someone else an admin first.";
  }
  if (isViewer) return "You can't change your own role or remove yourself; another admin can.";
  return null;
}

export type RoleFilter = "all" | "admin" | "member";

const byName = (a: AdminUser, b: AdminUser) => (a.displayName ?? a.handle).localeCompare(b.displayName ?? b.handle);

export function shownPeople(users: readonly AdminUser[], filter: string, role: RoleFilter, showRemoved: boolean): AdminUser[] {
  const q = filter.trim().toLowerCase();
  const shown = users.filter(
    (u) =>
      `${u.handle} ${u.displayName ?? ""}`.toLowerCase().includes(q) &&
      (role === "all" || u.role === role) &&
      (showRemoved || !u.removed),
  );
  return [...shown.filter((u) => !u.removed).sort(byName), ...shown.filter((u) => u.removed).sort(byName)];
}

export function devicesOf(handle: string, devices: readonly AdminDevice[]): AdminDevice[] {
  return devices.filter((d) => same(d.owner, handle));
}

// The person's device seen last (times compared as text).
export function lastSeenDevice(handle: string, devices: readonly AdminDevice[]): AdminDevice | null {
  let latest: AdminDevice | null = null;
  for (const d of devicesOf(handle, devices)) {
    if (latest === null || (d.lastSeenAt ?? "") > (latest.lastSeenAt ?? "")) latest = d;
  }
  return latest;
}

// Lower-case handle to the names of that person's projects.
export function membershipMap(projects: readonly { name: string; members: readonly string[] }[]): Map<string, string[]> {
  const map = new Map<string, string[]>();
  for (const p of projects) {
    for (const handle of p.members) {
      const key = handle.toLowerCase();
      map.set(key, [...(map.get(key) ?? []), p.name]);
    }
  }
  return map;
}

// "@" put in front of a typed handle when missing.
export function handleWithAt(typed: string): string {
  const trimmed = typed.trim();
  return trimmed.startsWith("@") ? trimmed : `@${trimmed}`;
}

export function personDialogProblem(handleFixed: boolean, handle: string, password: string, again: string): string | null {
  if (!handleFixed && handle.trim() === "") return "Enter a handle.";
  if (password === "") return "Enter a password.";
  if (password !== again) return "The passwords don't match.";
  return null;
}
