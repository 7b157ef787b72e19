import { act } from "react";
import type { Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createFakeShell } from "../shell/fakeShell";
import { setShell } from "../shell/shell";
import { mountInSession } from "../testing/mountInSession";
import { NORTH, SOUTH } from "../testing/twoServers";
import { useDaemon, type DaemonValue } from "./DaemonProvider";
import { PeopleProvider, usePeople, type Member } from "./PeopleProvider";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const welcome = {
  servers: [
    { host: NORTH, user: "ann", signedIn: true },
    { host: SOUTH, user: "ann", signedIn: true },
  ],
  workspaces: [
    { root: "/north/one", host: NORTH, user: "ann", projectId: "one" },
    { root: "/north/two", host: NORTH, user: "ann", projectId: "two" },
    { root: "/south/three", host: SOUTH, user: "ann", projectId: "three" },
  ],
};

let root: Root;
let daemon: DaemonValue;
// Every value the provider published, in order: which server and which members it showed together.
let shown: { server: string | null; handles: string[]; loaded: boolean }[];
// The member reads still waiting, by server and path.
let reads: Map<string, (members: Member[]) => void>;
// What the service's welcome op answers.
let lists: unknown;

function Probe() {
  daemon = useDaemon();
  const people = usePeople();
  shown.push({ server: people.server, handles: people.members.map((m) => m.handle), loaded: people.loaded });
  return null;
}

const settle = () => act(async () => {});
const last = () => shown[shown.length - 1];
async function answerMembers(server: string, project: string, handles: string[]) {
  const key = `${server} /api/members?project=${project}`;
  const answer = reads.get(key);
  expect(answer, `a member read ${key}`).toBeDefined();
  reads.delete(key);
  answer!(handles.map((handle) => ({ handle })));
  await settle();
}

beforeEach(async () => {
  window.localStorage.clear();
  window.localStorage.setItem("norvane-current-workspace", "/north/one");
  shown = [];
  reads = new Map();
  lists = welcome;
  const fake = createFakeShell();
  fake.handle("daemon_status", () => ({ connected: true, daemonVersion: "1.0.0", welcome, error: null }));
  fake.handle("daemon", (args) => {
    const op = args.op as { op: string; path?: string; server?: string };
    const reply = (data: unknown) => ({ id: 1, ok: true, data });
    if (op.op === "welcome") return reply(lists);
    if (op.op !== "api") return reply(null);
    if (op.path === "/api/account") return reply({ status: 200, body: { handle: "ann", role: "member" } });
    if (op.path === "/api/preferences") return reply({ status: 200, body: { organizationEnabled: true } });
    if (op.path?.startsWith("/api/members")) {
      return new Promise((resolve) =>
        reads.set(`${op.server} ${op.path}`, (members) => resolve(reply({ status: 200, body: { members } }))),
      );
    }
    return reply({ status: 200, body: {} });
  });
  setShell(fake);
  ({ root } = mountInSession(
    <PeopleProvider>
      <Probe />
    </PeopleProvider>,
  ));
  await settle();
  await answerMembers(NORTH, "one", ["north-one-member"]);
  expect(last()).toEqual({ server: NORTH, handles: ["north-one-member"], loaded: true });
});

afterEach(() => {
  act(() => root.unmount());
  setShell(null);
});

describe("people provider after a change of workspace", () => {
  it.each([
    { name: "another project on the same server", to: "/north/two", server: NORTH, project: "two" },
    { name: "a project on another server", to: "/south/three", server: SOUTH, project: "three" },
  ])("with $name, the old project's members are never shown for the new one", async ({ to, server, project }) => {
    const before = shown.length;
    act(() => daemon.setCurrent(to));
    await settle();
    // The new project's read is still waiting: nobody is shown yet.
    expect(last()).toEqual({ server, handles: [], loaded: false });
    const mixed = shown.slice(before).filter((s) => s.handles.includes("north-one-member"));
    expect(mixed).toEqual([]);
    await answerMembers(server, project, ["new-member"]);
    expect(last()).toEqual({ server, handles: ["new-member"], loaded: true });
  });
});

describe("people provider after another person signs in on the same server", () => {
  const south = welcome.servers[1];
  it.each([
    {
      name: "over the person before",
      servers: [{ host: NORTH, user: "bob", signedIn: true }, south],
      workspaces: [{ root: "/north/one", host: NORTH, user: null, projectId: "one" }],
    },
    {
      name: "beside the person before, who linked the workspace",
      servers: [{ host: NORTH, user: "bob", signedIn: true }, { host: NORTH, user: "ann", signedIn: true, remembered: true }, south],
      workspaces: welcome.workspaces,
    },
  ])("$name, the members are read again for the new person", async ({ servers, workspaces }) => {
    lists = { servers, workspaces };
    await act(async () => {
      await daemon.reload();
    });
    expect(last()).toEqual({ server: NORTH, handles: [], loaded: false });
    await answerMembers(NORTH, "one", ["bobs-view"]);
    expect(last()).toEqual({ server: NORTH, handles: ["bobs-view"], loaded: true });
  });
});
