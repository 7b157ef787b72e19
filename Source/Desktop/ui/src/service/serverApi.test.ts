import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { createFakeShell, type FakeShell } from "../shell/fakeShell";
import { setShell } from "../shell/shell";
import { daemonOp, daemonOpRaw, runCommand } from "./daemon";
import { allNotices, clearNotice, setNotice } from "./notices";
import { onLimitHit } from "./limitSignal";
import { makeServerApi } from "./serverApi";
import { setSessionServer } from "./sessionServer";

let fake: FakeShell;
type Op = Record<string, unknown> & { op: string };
let answer: (op: Op) => unknown;
const sent = () => fake.calls.filter((c) => c.command === "daemon").map((c) => c.args.op as Op);

beforeAll(() => {
  fake = createFakeShell();
  fake.handle("daemon", (args) => answer(args.op as Op));
  setShell(fake);
});

beforeEach(() => {
  fake.calls.length = 0;
  for (const n of allNotices()) clearNotice(n.key);
});

const ok = (data: unknown) => ({ id: 1, ok: true, data });

describe("daemonOp", () => {
  it.each([
    { name: "ok reply", reply: ok(5), resolves: 5 },
    { name: "refusal with machine keys", reply: { id: 1, ok: false, error: "slow down", code: "throttled", retryAfter: 30 }, rejects: { message: "slow down", code: "throttled", retryAfter: 30 } },
    { name: "refusal without text", reply: { id: 1, ok: false }, rejects: { message: "The Norvane daemon refused the request." } },
  ])("$name", async ({ reply, resolves, rejects }) => {
    answer = () => reply;
    if (rejects) await expect(daemonOp({ op: "x" })).rejects.toEqual(rejects);
    else await expect(daemonOp({ op: "x" })).resolves.toBe(resolves);
  });

  it("a failing backend command rejects with its text as message", async () => {
    answer = () => Promise.reject("Command daemon not found");
    await expect(daemonOp({ op: "x" })).rejects.toEqual({ message: "Command daemon not found" });
  });

  it("daemonOpRaw resolves the whole reply and rejects with it plus message", async () => {
    answer = () => ({ id: 3, ok: true, data: 1, text: "hello" });
    await expect(daemonOpRaw({ op: "command" })).resolves.toEqual({ id: 3, ok: true, data: 1, text: "hello" });
    answer = () => ({ id: 3, ok: false, error: "no" });
    await expect(daemonOpRaw({ op: "command" })).rejects.toEqual({ id: 3, ok: false, error: "no", message: "no" });
  });
});

describe("runCommand", () => {
  it("sends the argument list with --json, the folder / and an empty environment", async () => {
    answer = () => ok({ code: 0, ok: true, data: { handle: "ada" }, error: null });
    setNotice("server", { level: "error", text: "Down" });
    await expect(runCommand(["whoami"])).resolves.toEqual({ handle: "ada" });
    expect(sent()).toEqual([{ op: "command", argv: ["whoami", "--json"], cwd: "/", env: {} }]);
    expect(allNotices()).toEqual([]);
  });

  it.each([
    { envelope: { code: 3, ok: false, data: null, error: "not signed in" }, error: { message: "not signed in", exit: 3, general: true }, notice: "signin" },
    { envelope: { code: 1, ok: false, data: { x: 1 }, error: null }, error: { message: "The command failed.", exit: 1, data: { x: 1 } }, notice: null },
  ])("a failed envelope rejects classified ($error.message)", async ({ envelope, error, notice }) => {
    answer = () => ok(envelope);
    await expect(runCommand(["status"])).rejects.toMatchObject(error);
    expect(allNotices().map((n) => n.key)).toEqual(notice ? [notice] : []);
  });
});

describe("api", () => {
  const api = makeServerApi("https://studio.example");

  it("sends a body only when one is given (null stays null)", async () => {
    answer = () => ok({ status: 200, body: {} });
    await api("GET", "/api/account");
    await api("POST", "/api/x", null);
    await api("POST", "/api/x", { a: 1 });
    expect(sent().map((o) => ("body" in o ? o.body : "absent"))).toEqual(["absent", null, { a: 1 }]);
    expect(sent()[0]).toEqual({ op: "api", method: "GET", path: "/api/account", server: "https://studio.example" });
  });

  it.each([
    { name: "404 without a body", status: 404, body: null, error: { message: "The server answered 404.", status: 404 } },
    { name: "error body", status: 409, body: { error: "Name taken.", code: "conflict" }, error: { message: "Name taken.", code: "conflict", status: 409 } },
  ])("$name rejects", async ({ status, body, error }) => {
    answer = () => ok({ status, body });
    await expect(api("GET", "/api/x")).rejects.toMatchObject(error);
  });

  it("not-enabled on a GET inside a boundary refuses the panel; on a POST it only rejects", async () => {
    const refuse = vi.fn();
    const boxed = makeServerApi("https://studio.example", refuse);
    answer = () => ok({ status: 403, body: { error: "Builds are off.", code: "not-enabled" } });
    await expect(boxed("GET", "/api/builds")).rejects.toMatchObject({ code: "not-enabled" });
    await expect(boxed("POST", "/api/builds", {})).rejects.toMatchObject({ code: "not-enabled" });
    expect(refuse.mock.calls).toEqual([["Builds are off."]]);
  });

  it("a limit code signals the limits", async () => {
    const hit = vi.fn();
    const off = onLimitHit(hit);
    answer = () => ok({ status: 507, body: { error: "Full.", code: "storage-limit" } });
    await expect(api("POST", "/api/x", {})).rejects.toBeTruthy();
    off();
    expect(hit).toHaveBeenCalledTimes(1);
  });

  it("a service refusal is classified", async () => {
    answer = () => ({ id: 1, ok: false, error: "not signed in to that server", code: "not-signed-in" });
    await expect(api("GET", "/api/x")).rejects.toMatchObject({ general: true, code: "not-signed-in" });
  });
});

describe("api.job and api.follow", () => {
  const api = makeServerApi("https://studio.example");

  const jobReply = (job: unknown) => ok({ job });
  it.each([
    { name: "done", job: { state: "done", result: { restored: 3 } }, resolves: { restored: 3 } },
    { name: "interrupted", job: { state: "interrupted" }, rejects: { message: "The server restarted before it finished. Try again.", code: "interrupted" } },
    { name: "failed", job: { state: "failed", error: { error: "Disk broke.", code: "io" } }, rejects: { message: "Disk broke.", code: "io", body: { error: "Disk broke.", code: "io" } } },
    { name: "failed without text", job: { state: "failed", error: {} }, rejects: { message: "The server could not finish that." } },
  ])("follows a started job: $name", async ({ job, resolves, rejects }) => {
    answer = (op) => (op.op === "job" ? jobReply(job) : ok({ status: 202, body: { job: { id: "j1" } } }));
    const run = api.job("POST", "/api/backups", {});
    if (rejects) await expect(run).rejects.toMatchObject(rejects);
    else await expect(run).resolves.toEqual(resolves);
    expect(sent()[1]).toEqual({ op: "job", job: "j1", server: "https://studio.example" });
  });

  it("follows the job already running instead of starting another", async () => {
    answer = (op) =>
      op.op === "job"
        ? jobReply({ state: "done", result: "same" })
        : ok({ status: 409, body: { error: "A backup is running.", code: "job-running", job: { id: "j9" } } });
    await expect(api.job("POST", "/api/backups", {})).resolves.toBe("same");
    expect(sent()[1].job).toBe("j9");
  });

  it("an answer without a job is the result itself; other failures pass through", async () => {
    answer = () => ok({ status: 200, body: { done: true } });
    await expect(api.job("POST", "/api/x")).resolves.toEqual({ done: true });
    answer = () => ok({ status: 409, body: { error: "busy", code: "job-running" } });
    await expect(api.job("POST", "/api/x")).rejects.toMatchObject({ code: "job-running" });
  });

  it("a failed job with a limit code signals the limits", async () => {
    const hit = vi.fn();
    const off = onLimitHit(hit);
    answer = () => jobReply({ state: "failed", error: { error: "Full", code: "disk-full" } });
    await expect(api.follow("j2")).rejects.toMatchObject({ code: "disk-full" });
    off();
    expect(hit).toHaveBeenCalledTimes(1);
  });

  it("withBytes sends base64 with its type and neither classifies nor clears notices", async () => {
    setNotice("server", { level: "error", text: "Down" });
    answer = () => ok({ status: 200, body: { saved: true } });
    await expect(api.withBytes("PUT", "/api/avatar", "AAEC", "image/png")).resolves.toEqual({ saved: true });
    expect(sent()[0]).toEqual({ op: "api", method: "PUT", path: "/api/avatar", bodyBase64: "AAEC", contentType: "image/png", server: "https://studio.example" });
    expect(allNotices().map((n) => n.key)).toEqual(["server"]);
    answer = () => ({ id: 1, ok: false, error: "x", code: "unreachable" });
    await expect(api.withBytes("PUT", "/p", "", "image/png")).rejects.toMatchObject({ message: "x" });
    expect(allNotices().map((n) => n.text)).toEqual(["Down"]);
  });
});

describe("an answer of a server the session has left", () => {
  const left = makeServerApi("https://old.example");
  const now = makeServerApi("https://new.example");
  beforeEach(() => setSessionServer("https://new.example"));
  afterAll(() => setSessionServer(undefined));

  it.each([
    { name: "a service refusal", reply: { id: 1, ok: false, error: "old.example can't be reached", code: "unreachable" } },
    { name: "a server status", reply: ok({ status: 401, body: { error: "Sign in.", code: "not-signed-in" } }) },
  ])("$name of the old server raises no notice; the same of the current one does", async ({ reply }) => {
    answer = () => reply;
    await expect(left("GET", "/api/account")).rejects.toBeTruthy();
    expect(allNotices()).toEqual([]);
    await expect(now("GET", "/api/account")).rejects.toMatchObject({ general: true });
    expect(allNotices()).toHaveLength(1);
  });

  it("a command line run for the old server raises and clears no notice; one for the current server does", async () => {
    const envOf = (server: string) => ({ env: { NORVANE_SERVER: server } });
    answer = () => ok({ code: 4, ok: false, data: null, error: "old.example can't be reached" });
    await expect(runCommand(["status"], envOf("https://old.example"))).rejects.toMatchObject({ exit: 4 });
    expect(allNotices()).toEqual([]);
    await expect(runCommand(["status"], envOf("https://new.example"))).rejects.toMatchObject({ general: true });
    expect(allNotices().map((n) => n.key)).toEqual(["server"]);
    answer = () => ok({ code: 0, ok: true, data: {}, error: null });
    await runCommand(["status"], envOf("https://old.example"));
    expect(allNotices().map((n) => n.key)).toEqual(["server"]);
    await runCommand(["status"], envOf("https://new.example"));
    expect(allNotices()).toEqual([]);
  });

  it("a success of the old server leaves the current server's notice up", async () => {
    setNotice("server", { level: "error", text: "New.example can't be reached" });
    answer = () => ok({ status: 200, body: {} });
    await left("GET", "/api/account");
    expect(allNotices().map((n) => n.key)).toEqual(["server"]);
    await now("GET", "/api/account");
    expect(allNotices()).toEqual([]);
  });
});
