// The devices panel's rules: devices grouped by person with their checked-out files, the filter, and the
// texts of the remove and check-in actions.
import { plural } from "../format/format";

export interface Device {
  id: string;
  name: string;
  owner?: string | null;
  lastSeenAt?: string | null;
  locksHeld?: number;
  current?: boolean;
}

export interface Lock {
  path: string;
  device: string;
  holder?: string | null;
  [key: string]: unknown;
}

export interface ShownDevice extends Device {
  owner: string;
  files: Lock[];
}

export interface PersonGroup<U> {
  handle: string;
  user: U;
  devices: ShownDevice[];
}

export interface GroupInput<U extends { displayName?: string }> {
  devices: Device[];
  locks: Lock[];
  viewer: string;
  getUser(handle: string): U;
  filter: string;
  onlyWithFiles: boolean;
}

const same = (a: string, b: string) => a.toLowerCase() === b.toLowerCase();

export function groupDevices<U extends { displayName?: string }>(input: GroupInput<U>): PersonGroup<U>[] {
  const wanted = input.filter.trim().toLowerCase();
  // A filter that is someone's whole handle stands for that person (the users category shows a person's
  // devices this way): another person whose handle merely begins with it is not shown.
  const person = wanted.startsWith("@") && input.devices.some((d) => same(d.owner || input.viewer, wanted)) ? wanted : null;
  const groups: PersonGroup<U>[] = [];
  for (const device of input.devices) {
    const owner = device.owner || input.viewer;
    if (person !== null && !same(owner, person)) continue;
    // A device id is the computer's, shared by everyone signing in from it: a lock that names its holder
    // belongs to that person's device only.
    const files = input.locks.filter(
      (l) => l.device === device.id && (typeof l.holder !== "string" || l.holder === "" || same(l.holder, owner)),
    );
    const user = input.getUser(owner);
    const haystack = [user.displayName ?? owner, owner, device.name, files.map((f) => f.path).join(" ")].join(" ").toLowerCase();
    if (person === null && wanted !== "" && !haystack.includes(wanted)) continue;
    if (input.onlyWithFiles && !((device.locksHeld ?? 0) > 0 || files.length > 0)) continue;
    let group = groups.find((g) => same(g.handle, owner));
    if (!group) {
      group = { handle: owner, user, devices: [] };
      groups.push(group);
    }
    group.devices.push({ ...device, owner, files });
  }
  const collator = new Intl.Collator();
  return groups
    .map((g, i) => ({ g, i }))
    .sort((a, b) => {
      const av = same(a.g.handle, input.viewer) ? 0 : 1;
      const bv = same(b.g.handle, input.viewer) ? 0 : 1;
      if (av !== bv) return av - bv;
      return collator.compare(a.g.user.displayName ?? a.g.handle, b.g.user.displayName ?? b.g.handle) || a.i - b.i;
    })
    .map(({ g }) => g);
}

// Row keys of the fold state; an absent key takes the row's default.
export const personKey = (handle: string) => `p:${handle}`;
export const deviceKey = (handle: string, id: string) => `d:${handle}:${id}`;

export function personUnfoldedByDefault(group: PersonGroup<unknown>, viewer: string): boolean {
  return same(group.handle, viewer) || group.devices.some((d) => d.files.length > 0);
}

export function devicePath(id: string, owner: string | null): string {
  const path = `/api/devices/${encodeURIComponent(id)}`;
  return owner ? `${path}?owner=${encodeURIComponent(owner)}` : path;
}

export function removeConfirmText(device: ShownDevice, ownerName: string | null): string {
  const n = device.locksHeld ?? 0;
  return (
    `“${device.name}” will be removed` +
    (ownerName ? ` from ${ownerName}` : "") +
    ". " +
    (n > 0 ? `Its ${plural(n, "checked-out file")} will be checked in.` : "It has no files checked out.") +
    (device.current ? " This is the device you are using; this app will be signed out." : "")
  );
}

export function removeTooltip(device: ShownDevice, own: boolean): string {
  const n = device.locksHeld ?? 0;
  return `Signs ${device.name} out${n > 0 ? ` and checks in its ${plural(n, "file")}` : ""}.${own ? "" : " Their local files stay on the device."}`;
}

export function checkInTooltip(path: string, own: boolean, displayName: string): string {
  const name = path.split("/").pop() ?? path;
  return own
    ? `Releases your lock on ${name}. Local changes stay on the device.`
    : `Releases ${displayName}'s lock on ${name}. Local changes stay on the device.`;
}

export function devicesFooter(devices: ShownDevice[]): string {
  const files = devices.reduce((sum, d) => sum + (d.locksHeld ?? 0), 0);
  return `${plural(devices.length, "device")} · ${plural(files, "file")} checked out`;
}
