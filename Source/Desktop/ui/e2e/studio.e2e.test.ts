// The studio's own set-up as the benchmarks use it: the programs may be named relative to where the run
// started, while each person's commands run in that person's folder.
import { relative } from "node:path";
import { afterEach, expect, it } from "vitest";
import { startStudio } from "./studio.mjs";

const given = { norvane: process.env.NORVANE_BIN, testserver: process.env.NORVANE_TESTSERVER };
let stop: (() => void) | undefined;

const restore = (name: string, value: string | undefined) => {
  if (value === undefined) delete process.env[name];
  else process.env[name] = value;
};

afterEach(() => {
  stop?.();
  restore("NORVANE_BIN", given.norvane);
  restore("NORVANE_TESTSERVER", given.testserver);
});

it("starts and signs in with the programs named relative to the working folder", async () => {
  process.env.NORVANE_BIN = relative(process.cwd(), given.norvane ?? "");
  process.env.NORVANE_TESTSERVER = relative(process.cwd(), given.testserver ?? "");
  const studio = await startStudio();
  stop = () => studio.stop();
  expect(JSON.stringify(studio.ann.run(["whoami"]))).toContain("ann");
});
