// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  checkInTooltip,
  devicePath,
  devicesFooter,
  groupDevices,
  personUnfoldedByDefault,
  removeConfirmText,
  removeTooltip,
  type Device,
  type Lock,
  type ShownDevice,
} from "./deviceRules";

const names: Record<string, string> = { ada: "Ada", bo: "Bo", cy: "Cyrus", zed: "Ángel" };
const getUser = (h: string) => ({ handle: h, displayName: names[h.toLowerCase()] ?? h });
const devices: Device[] = [
  { id: "d1", name: "cy-laptop", owner: "cy", locksHeld: 0 },
  { id: "d2", name: "ada-desk", locksHeld: 1, current: true },
  { id: "d3", name: "bo-rig", owner: "bo", locksHeld: 2 },
  { id: "d4", name: "CY-tower", owner: "CY", locksHeld: 0 },
  { id: "d5", name: "zed-pc", owner: "zed", locksHeld: 3 },
];
const locks: Lock[] = [
  { path: "Maps/Moon.umap", device: "d3" },
  { path: "Chars/Hero.uasset", device: "d3" },
  { path: "Notes.txt", device: "d2" },
];
const group = (filter = "", onlyWithFiles = false) =>
  groupDevices({ devices, locks, viewer: "ada", getUser, filter, onlyWithFiles }).map((g) => [g.handle, g.devices.map((d) => d.id)]);

describe("groupDevices", () => {
  it.each([
    // The viewer first, then by display name in the locale's order; owners matched without regard to case.
    { filter: "", only: false, groups: [["ada", ["d2"]], ["zed", ["d5"]], ["bo", ["d3"]], ["cy", ["d1", "d4"]]] },
    { filter: "moon", only: false, groups: [["bo", ["d3"]]] },
    { filter: "  CYRUS ", only: false, groups: [["cy", ["d1", "d4"]]] },
    { filter: "tower", only: false, groups: [["CY", ["d4"]]] },
    // locksHeld counts all projects; a device holding none here still shows when it holds some elsewhere.
    { filter: "", only: true, groups: [["ada", ["d2"]], ["zed", ["d5"]], ["bo", ["d3"]]] },
    { filter: "nothing", only: false, groups: [] },
  ])("filter $filter, only with files $only", ({ filter, only, groups }) => {
    expect(group(filter, only)).toEqual(groups);
  });

  it("files belong to devices; the viewer and people with files unfold by default", () => {
    const groups = groupDevices({ devices, locks, viewer: "ada", getUser, filter: "", onlyWithFiles: false });
    expect(groups[0].devices[0]).toMatchObject({ owner: "ada", files: [{ path: "Notes.txt" }] });
    expect(groups.map((g) => personUnfoldedByDefault(g, "ada"))).toEqual([true, false, true, false]);
  });
});

describe("a person's devices", () => {
  // The users category shows one person's devices by handing over their handle as the filter.
  const people: Device[] = [
    { id: "b1", name: "bob-pc", owner: "@bob" },
    { id: "b2", name: "bobby-pc", owner: "@bobby" },
    { id: "b3", name: "spare", owner: "@cy" },
    { id: "b4", name: "bob-laptop", owner: "@BOB", locksHeld: 1 },
  ];
  const shown = (filter: string, onlyWithFiles = false) =>
    groupDevices({ devices: people, locks: [], viewer: "@ada", getUser, filter, onlyWithFiles }).flatMap((g) => g.devices.map((d) => d.id));
  it.each([
    { filter: "@bob", only: false, ids: ["b1", "b4"] },
    { filter: " @Bob ", only: false, ids: ["b1", "b4"] },
    { filter: "@bob", only: true, ids: ["b4"] },
    // Text that is no one's whole handle still matches anywhere.
    { filter: "@bo", only: false, ids: ["b1", "b4", "b2"] },
    { filter: "bob", only: false, ids: ["b1", "b4", "b2"] },
  ])("filter $filter, only with files $only", ({ filter, only, ids }) => {
    expect(shown(filter, only)).toEqual(ids);
  });
});

describe("one computer signed in as two people", () => {
  // The device id is the computer's, so both people's devices carry it; a lock belongs to its holder's.
  const shared: Device[] = [
    { id: "pc", name: "studio-pc", owner: "ada", locksHeld: 1 },
    { id: "pc", name: "studio-pc", owner: "bo", locksHeld: 1 },
  ];
  const held: Lock[] = [
    { path: "Maps/Moon.umap", device: "pc", holder: "bo" },
    { path: "Notes.txt", device: "pc", holder: "ADA" },
  ];
  it("each device lists only the files its own person holds", () => {
    const groups = groupDevices({ devices: shared, locks: held, viewer: "ada", getUser, filter: "", onlyWithFiles: false });
    expect(groups.map((g) => [g.handle, g.devices.flatMap((d) => d.files.map((f) => f.path))])).toEqual([
      ["ada", ["Notes.txt"]],
      ["bo", ["Maps/Moon.umap"]],
    ]);
  });
  it("the filter finds a file only under the person holding it", () => {
    const groups = groupDevices({ devices: shared, locks: held, viewer: "ada", getUser, filter: "moon", onlyWithFiles: false });
    expect(groups.map((g) => g.handle)).toEqual(["bo"]);
  });
});

describe("texts", () => {
  const shown = (d: Partial<Device>): ShownDevice => ({ id: "x", name: "rig", files: [], ...d, owner: "bo" });
  it.each([
    [shown({ locksHeld: 0 }), null, "“rig” will be removed. It has no files checked out."],
    [shown({ locksHeld: 1 }), "Bo", "“rig” will be removed from Bo. Its 1 checked-out file will be checked in."],
    [
      shown({ locksHeld: 2, current: true }),
      null,
      "“rig” will be removed. Its 2 checked-out files will be checked in. This is the device you are using; this app will be signed out.",
    ],
  ])("confirmation %#", (device, owner, text) => expect(removeConfirmText(device, owner)).toBe(text));

  it("tooltips and the footer", () => {
    expect(removeTooltip(shown({ locksHeld: 0 }), true)).toBe("Signs rig out.");
    expect(removeTooltip(shown({ locksHeld: 1 }), false)).toBe("Signs rig out and checks in its 1 file. Their local files stay on the device.");
    expect(removeTooltip(shown({ locksHeld: 3 }), true)).toBe("Signs rig out and checks in its 3 files.");
    expect(checkInTooltip("Maps/Moon.umap", true, "Ada")).toBe("Releases your lock on Moon.umap. Local changes stay on the device.");
    expect(checkInTooltip("Moon.umap", false, "Bo")).toBe("Releases Bo's lock on Moon.umap. Local changes stay on the device.");
    expect(devicesFooter([shown({ locksHeld: 1 })])).toBe("1 device · 1 file checked out");
    expect(devicesFooter([shown({ locksHeld: 1 }), shown({ locksHeld: 2 })])).toBe("2 devices · 3 files checked out");
  });

  it.each([
    ["d1", null, "/api/devices/d1"],
    ["d 1/x", "@bo b", "/api/devices/d%201%2Fx?owner=%40bo%20b"],
  ])("DELETE path of %j owned by %j", (id, owner, path) => expect(devicePath(id, owner)).toBe(path));
});
