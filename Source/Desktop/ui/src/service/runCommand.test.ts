import { beforeAll, describe, expect, it } from "vitest";
import { createFakeShell, type FakeShell } from "../shell/fakeShell";
import { setShell } from "../shell/shell";
import { runCommand } from "./daemon";

let fake: FakeShell;

beforeAll(() => {
  fake = createFakeShell();
  fake.handle("daemon", () => ({ id: 1, ok: true, data: { code: 0, ok: true, data: {}, error: null } }));
  setShell(fake);
});

describe("runCommand", () => {
  // After "--" every word is a value, so --json must come before it.
  it.each([
    [["projects"], ["projects", "--json"]],
    [["link", "--", "-Moon", "/work/moon"], ["link", "--json", "--", "-Moon", "/work/moon"]],
    [["join", "--", "--"], ["join", "--json", "--", "--"]],
    [["delproject", "-f", "--", "-Game"], ["delproject", "-f", "--json", "--", "-Game"]],
    [["adduser", "--admin", "--", "@x"], ["adduser", "--admin", "--json", "--", "@x"]],
    [["setrole", "--", "@x", "admin"], ["setrole", "--json", "--", "@x", "admin"]],
  ])("%j is sent as %j", async (argv, sent) => {
    fake.calls.length = 0;
    await runCommand(argv);
    expect((fake.calls[0].args.op as { argv: string[] }).argv).toEqual(sent);
  });
});
