// @vitest-environment node
import { describe, expect, it } from "vitest";
import { adminCommands, passwordEnv } from "./commandLines";
import { groupedCode } from "./inviteCodes";
import { handleWithAt, lastSeenDevice, membershipMap, personDialogProblem, protectionText, shownPeople, type AdminUser } from "./people";

const ada: AdminUser = { handle: "@ada", displayName: "Ada", role: "admin" };
const bo: AdminUser = { handle: "@bo", displayName: "Bo", role: "member" };
const cy: AdminUser = { handle: "@cy", displayName: "Cy", role: "admin" };
const gone: AdminUser = { handle: "@old", displayName: "Old", role: "admin", removed: true };

describe("protection rules", () => {
  const ONLY_ME = "You're the only admin, so you can't stop being one or remove yourself. Make someone else an admin first.";
  const ONLY_THEM = "This is the only admin. Make someone else an admin first.";
  const SELF = "You can't change your own role or remove yourself; another admin can.";
  it.each([
    ["account not loaded", ada, null, [ada, bo], "Waiting for your account to load."],
    ["sole admin is the viewer", ada, "@ada", [ada, bo], ONLY_ME],
    ["sole admin, viewer's handle in other case", ada, "@ADA", [ada, bo], ONLY_ME],
    ["sole admin seen by someone else", ada, "@bo", [ada, bo], ONLY_THEM],
    ["a removed admin does not count", ada, "@bo", [ada, bo, gone], ONLY_THEM],
    ["second admin lifts it for the other", ada, "@cy", [ada, bo, cy], null],
    ["second admin, still the viewer", ada, "@ada", [ada, bo, cy], SELF],
    ["a member seen by an admin", bo, "@ada", [ada, bo], null],
    ["a member viewing themself", bo, "@bo", [ada, bo], SELF],
  ])("%s", (_what, person, viewer, users, text) => {
    expect(protectionText(person, viewer, users)).toBe(text);
  });
});

describe("people list", () => {
  const users = [bo, gone, cy, ada, { handle: "@zed", displayName: "Ärne", role: "member" }];
  it.each([
    ["", "all", false, ["@ada", "@zed", "@bo", "@cy"]],
    ["", "all", true, ["@ada", "@zed", "@bo", "@cy", "@old"]],
    ["", "admin", true, ["@ada", "@cy", "@old"]],
    ["", "member", false, ["@zed", "@bo"]],
    ["  B", "all", false, ["@bo"]],
    ["old", "all", false, []],
  ] as const)("filter %j role %s removed %s", (filter, role, removed, handles) => {
    expect(shownPeople(users, filter, role, removed).map((u) => u.handle)).toEqual(handles);
  });
});

describe("devices and membership", () => {
  it("the device seen last names Last Seen", () => {
    const devices = [
      { name: "Laptop", owner: "@Ada", lastSeenAt: "2026-12-16T10:00:00Z" },
      { name: "Desk", owner: "@ada", lastSeenAt: "2026-12-16T11:00:00Z" },
      { name: "Other", owner: "@bo", lastSeenAt: "2026-12-16T12:00:00Z" },
    ];
    expect(lastSeenDevice("@ada", devices)?.name).toBe("Desk");
    expect(lastSeenDevice("@cy", devices)).toBeNull();
  });

  it("maps lower-case handles to their projects", () => {
    const map = membershipMap([
      { name: "Game", members: ["@Ada", "@bo"] },
      { name: "Tools", members: ["@ada"] },
    ]);
    expect(map.get("@ada")).toEqual(["Game", "Tools"]);
    expect(map.get("@bo")).toEqual(["Game"]);
  });
});

describe("person dialog", () => {
  it.each([
    [false, " ", "pw", "pw", "Enter a handle."],
    [true, "", "pw", "pw", null],
    [false, "bo", "", "", "Enter a password."],
    [false, "bo", "pw", "px", "The passwords don't match."],
    [false, "bo", "pw", "pw", null],
  ])("fixed %s handle %j gives %j", (fixed, handle, pw, again, problem) => {
    expect(personDialogProblem(fixed, handle, pw, again)).toBe(problem);
  });

  it.each([
    ["bo", "@bo"],
    [" @bo ", "@bo"],
    ["-rf", "@-rf"],
  ])("handle %j is sent as %j", (typed, sent) => expect(handleWithAt(typed)).toBe(sent));
});

describe("command lines", () => {
  it.each([
    [adminCommands.addproject("-Game"), ["addproject", "--", "-Game"]],
    [adminCommands.delproject("--json"), ["delproject", "-f", "--", "--json"]],
    [adminCommands.assignmember("@-x", "-P"), ["assignmember", "--", "@-x", "-P"]],
    [adminCommands.removemember("@x", "P"), ["removemember", "--", "@x", "P"]],
    [adminCommands.setrole("@x", "admin"), ["setrole", "--", "@x", "admin"]],
    [adminCommands.deluser("@x"), ["deluser", "--", "@x"]],
    [adminCommands.adduser("@x", true), ["adduser", "--admin", "--", "@x"]],
    [adminCommands.adduser("@x", false), ["adduser", "--", "@x"]],
    [adminCommands.password("@x"), ["password", "--", "@x"]],
  ])("%j", (argv, expected) => expect(argv).toEqual(expected));

  it("the password travels only in the environment", () => {
    expect(passwordEnv("s3cret")).toEqual({ NORVANE_NEW_PASSWORD: "s3cret" });
  });
});

describe("invite codes", () => {
  it.each([
    ["ABCDEFGHJKLM", "ABCD-EFGH-JKLM"],
    ["ABCDEFGHJK", "ABCD-EFGH-JK"],
    ["ABC", "ABC"],
    ["", ""],
    [undefined, ""],
  ])("%j is shown as %j", (code, shown) => expect(groupedCode(code)).toBe(shown));
});
