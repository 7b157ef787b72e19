import { act, useRef, useState } from "react";
import type { Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { allNotices, clearNotice, setNotice, visibleNotices } from "../service/notices";
import { createFakeShell } from "../shell/fakeShell";
import { setShell } from "../shell/shell";
import { useDaemon, type DaemonValue } from "../state/DaemonProvider";
import { mountInSession } from "../testing/mountInSession";
import { typeInto } from "../testing/typeInto";
import { NORTH, SOUTH, twoServersWelcome } from "../testing/twoServers";
import { SubmitDialog } from "./SubmitDialog";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let daemon: DaemonValue;
// The command lines the service was sent, with the environment entries they carried.
let commands: { argv: string[]; cwd: string; env: Record<string, string> }[];
// What the service answers a submit with.
let submitAnswer: Record<string, unknown>;

let openDialog: () => void;
// The panel's Submit, pressed again while the dialog is open: the dialog is asked for that workspace.
let askFor: (root: string) => void;

// The panel's way: the dialog opens for the workspace shown and keeps it while the page turns elsewhere.
function Panel() {
  daemon = useDaemon();
  const [open, setOpen] = useState(false);
  const [asked, setAsked] = useState("/north");
  openDialog = () => setOpen(true);
  askFor = setAsked;
  const shown = useRef(daemon.current);
  shown.current = daemon.current;
  return open ? <SubmitDialog root={asked} scope={[]} release={[]} requireDescriptions={false} project={asked.slice(1)} shownRoot={shown} onClose={() => {}} onSubmitted={() => {}} /> : null;
}

const settle = () => act(async () => {});
const submitButton = () => [...document.querySelectorAll<HTMLButtonElement>(".app-modal-footer button")].find((b) => /^Submit/.test(b.textContent ?? ""))!;

beforeEach(async () => {
  window.localStorage.clear();
  window.localStorage.setItem("norvane-current-workspace", "/north");
  commands = [];
  const fake = createFakeShell();
  fake.handle("daemon_status", () => ({ connected: true, daemonVersion: "1.0.0", welcome: twoServersWelcome, error: null }));
  fake.handle("daemon", (args) => {
    const op = args.op as { op: string; argv?: string[]; cwd?: string; env?: Record<string, string> };
    const reply = (data: unknown) => ({ id: 1, ok: true, data });
    if (op.op === "submitPreview") return reply({ files: [{ path: "Art/hero.png", change: "edit" }] });
    if (op.op === "command") {
      commands.push({ argv: op.argv ?? [], cwd: op.cwd ?? "", env: op.env ?? {} });
      return reply(submitAnswer);
    }
    return reply(op.op === "api" ? { status: 200, body: {} } : null);
  });
  setShell(fake);
  ({ root } = mountInSession(<Panel />));
  await settle();
  act(() => openDialog());
  await settle();
});

afterEach(() => {
  act(() => root.unmount());
  setShell(null);
  for (const n of allNotices()) clearNotice(n.key);
});

describe("a submit dialog left open while the page turns to another server's workspace", () => {
  it.each([
    {
      name: "a refusal for not being signed in to its server raises no sign-in warning over the server shown",
      answer: { ok: false, code: 3, error: "You're not signed in to north.example." },
      before: [],
      after: [],
    },
    {
      name: "a submit that goes through leaves the shown server's connection error standing",
      answer: { ok: true, code: 0, data: { revision: 4, conflicts: [] } },
      before: [["server", "South can't be reached."]],
      after: [["server", "South can't be reached."]],
    },
  ])("$name", async ({ answer, before, after }) => {
    submitAnswer = answer;
    act(() => daemon.setCurrent("/south"));
    await settle();
    for (const [key, text] of before) setNotice(key, { level: "error", text });
    typeInto(document.querySelector<HTMLTextAreaElement>(".nrv-field")!, "New hero art");
    act(() => submitButton().click());
    await settle();
    expect(visibleNotices().map((n) => [n.key, n.text])).toEqual(after);
    expect(commands.map((c) => [c.cwd, c.env.NORVANE_SERVER])).toEqual([["/north", NORTH]]);
    expect(daemon.current).toBe("/south");
  });
});

describe("a submit dialog asked again for the workspace shown after the page turned", () => {
  it("sends its submit for that workspace's server", async () => {
    submitAnswer = { ok: true, code: 0, data: { revision: 4, conflicts: [] } };
    act(() => daemon.setCurrent("/south"));
    await settle();
    act(() => askFor("/south"));
    await settle();
    typeInto(document.querySelector<HTMLTextAreaElement>(".nrv-field")!, "New hero art");
    act(() => submitButton().click());
    await settle();
    expect(commands.map((c) => [c.cwd, c.env.NORVANE_SERVER])).toEqual([["/south", SOUTH]]);
  });
});
