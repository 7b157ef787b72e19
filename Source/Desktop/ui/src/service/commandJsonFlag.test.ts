import { beforeAll, describe, expect, it } from "vitest";
import { createFakeShell, type FakeShell } from "../shell/fakeShell";
import { setShell } from "../shell/shell";
import { runCommand } from "./daemon";

let fake: FakeShell;

beforeAll(() => {
  fake = createFakeShell();
  fake.handle("daemon", () => ({ id: 1, ok: true, data: { code: 0, ok: true, data: null, error: null } }));
  setShell(fake);
});

describe("the JSON switch of a command line", () => {
  it.each([
    [["whoami"], ["whoami", "--json"]],
    [["delproject", "-f", "--", "-Game"], ["delproject", "-f", "--json", "--", "-Game"]],
    [["adduser", "--admin", "--", "@x"], ["adduser", "--admin", "--json", "--", "@x"]],
    [["setrole", "--", "@x", "admin"], ["setrole", "--json", "--", "@x", "admin"]],
    [["addproject", "--", "--"], ["addproject", "--json", "--", "--"]],
  ])("%j is sent as %j", async (argv, sent) => {
    fake.calls.length = 0;
    await runCommand(argv);
    expect(fake.calls.filter((c) => c.command === "daemon").map((c) => (c.args.op as { argv: string[] }).argv)).toEqual([sent]);
  });
});
