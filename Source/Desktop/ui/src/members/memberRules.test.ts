// Search, order, groups, local times and what a status edit sends.
import { describe, expect, it } from "vitest";
import type { Member } from "../state/PeopleProvider";
import { localTimeIn, memberGroups, statusToSend } from "./memberRules";

const m = (handle: string, displayName: string, online: boolean, statusLine: string | null = null): Member => ({
  handle,
  displayName,
  online,
  statusLine,
});
const people = [
  m("zoe", "Zoe", true, "Rigging the dragon"),
  m("ada", "Ada", false, null),
  m("bob", "Bob", true, "On holiday"),
  m("Cy", "Cyrus", false, "lighting pass"),
  m("eve", "Éve", true),
];
const names = (search: string, me: string | null) =>
  memberGroups(people, search, me).map((g) => [g.label, g.members.map((x) => x.handle)]);

describe("member groups", () => {
  it.each([
    ["nobody signed in", "", null, [["Online", ["bob", "eve", "zoe"]], ["Offline", ["ada", "Cy"]]]],
    ["the user first among the online", "", "ZOE", [["Online", ["zoe", "bob", "eve"]], ["Offline", ["ada", "Cy"]]]],
    ["the user first among the offline", "", "cy", [["Online", ["bob", "eve", "zoe"]], ["Offline", ["Cy", "ada"]]]],
    ["part of a status line", "  DRAGON ", null, [["Online", ["zoe"]]]],
    ["a handle", "cy", null, [["Offline", ["Cy"]]]],
    ["across name and status", "bob on", null, [["Online", ["bob"]]]],
    ["nobody", "nobody at all", null, []],
  ])("%s", (_name, search, me, groups) => {
    expect(names(search, me)).toEqual(groups);
  });
});

describe("local times and status edits", () => {
  const now = new Date(Date.UTC(2026, 5, 17, 14, 5));
  it.each([
    ["Asia/Tokyo", "11:05 PM"],
    ["America/New_York", "10:05 AM"],
    ["Nowhere/Atlantis", null],
    [null, null],
  ])("%s shows %s", (zone, shown) => {
    expect(localTimeIn(zone, now, "en-US")).toBe(shown);
  });

  it.each([
    ["same text", "Busy", "Busy", null],
    ["spaces around the same text", "  Busy ", "Busy", null],
    ["empty over none", "  ", null, null],
    ["a new text, trimmed", " Away ", "Busy", "Away"],
    ["cleared", "", "Busy", ""],
  ])("%s", (_name, typed, current, sent) => {
    expect(statusToSend(typed, current)).toBe(sent);
  });
});
