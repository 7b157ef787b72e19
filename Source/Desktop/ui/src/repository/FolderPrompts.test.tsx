import { act, useState, type ReactElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { allNotices, clearNotice, setNotice, visibleNotices } from "../service/notices";
import { typeInto } from "../testing/typeInto";

const service = vi.hoisted(() => ({
  pending: [] as { op: string; answer(value: unknown): void; fail(reason: unknown): void }[],
  moved: [] as string[],
}));

vi.mock("../service/daemon", () => ({
  daemonOp: (op: { op: string }) => new Promise((answer, fail) => service.pending.push({ op: op.op, answer, fail })),
}));
vi.mock("../state/DaemonProvider", () => ({
  useDaemon: () => ({ reload: async () => null, setCurrent: (root: string) => service.moved.push(root) }),
}));

const { NewFolderPrompt, RenameWorkspacePrompt } = await import("./FolderPrompts");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
let closes: number;
let openAgain: () => void;
// The workspace the panel shows.
const shownRoot = { current: "/work/game" as string | null };

// The repository panel's way with its prompts: shown while set, cleared on close, and open again at once.
function Panel({ prompt }: { prompt: (onClose: () => void) => ReactElement }) {
  const [opened, setOpened] = useState(1);
  const [open, setOpen] = useState(true);
  openAgain = () => {
    setOpened((n) => n + 1);
    setOpen(true);
  };
  return open ? <div key={opened}>{prompt(() => (closes++, setOpen(false)))}</div> : null;
}

const confirm = (label: string) => [...document.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === label)!;
const field = () => document.querySelector<HTMLInputElement>(".nrv-prompt-input");

beforeEach(() => {
  service.pending.length = 0;
  service.moved.length = 0;
  closes = 0;
  shownRoot.current = "/work/game";
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  for (const n of allNotices()) clearNotice(n.key);
});

describe("a prompt whose request is still running when it is dismissed", () => {
  it.each([
    {
      name: "New Folder",
      prompt: (onClose: () => void) => <NewFolderPrompt root="/work/game" parent="Art" siblings={new Set()} project="Game" shownRoot={shownRoot} onClose={onClose} />,
      op: "mkdir",
      label: "Create",
      answer: {},
      moved: [],
    },
    {
      name: "Rename Workspace Folder",
      prompt: (onClose: () => void) => <RenameWorkspacePrompt root="/work/game" project="Game" shownRoot={shownRoot} onClose={onClose} />,
      op: "moveWorkspace",
      label: "Rename",
      answer: { root: "/work/game2" },
      // The folder has moved all the same: the workspace opened is the one at its new place.
      moved: ["/work/game2"],
    },
  ])("$name: its answer leaves the prompt opened after it open", async ({ prompt, op, label, answer, moved }) => {
    act(() => root.render(<Panel prompt={prompt} />));
    typeInto(field()!, "game2");
    act(() => confirm(label).click());
    expect(service.pending.map((p) => p.op)).toEqual([op]);
    act(() => void window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(closes).toBe(1);

    act(() => openAgain());
    await act(async () => service.pending[0].answer(answer));

    expect(closes).toBe(1);
    expect(field()).not.toBeNull();
    expect(service.moved).toEqual(moved);
  });
});

describe("a prompt whose request fails", () => {
  const prompts = {
    "New Folder": {
      prompt: (onClose: () => void) => <NewFolderPrompt root="/work/game" parent="Art" siblings={new Set()} project="Game" shownRoot={shownRoot} onClose={onClose} />,
      label: "Create",
      told: "Making the folder failed: Art/game2 already exists.",
      toldElsewhere: "Making the folder in Game failed: Art/game2 already exists.",
    },
    "Rename Workspace Folder": {
      prompt: (onClose: () => void) => <RenameWorkspacePrompt root="/work/game" project="Game" shownRoot={shownRoot} onClose={onClose} />,
      label: "Rename",
      told: "Renaming the workspace folder failed: Art/game2 already exists.",
      toldElsewhere: "Renaming the workspace folder of Game failed: Art/game2 already exists.",
    },
  };
  it.each(
    (Object.keys(prompts) as (keyof typeof prompts)[]).flatMap((name) => [
      { name, how: "while it is open", leave: false, meanwhile: (): void => {}, notice: null },
      { name, how: "after it was left with Escape", leave: true, meanwhile: (): void => {}, notice: "told" as const },
      { name, how: "after the service connection was lost", leave: true, meanwhile: (): void => setNotice("daemon", { level: "error", text: "Reconnecting…" }), notice: null },
      { name, how: "after the panel turned to another workspace", leave: true, meanwhile: (): void => void (shownRoot.current = "/work/other"), notice: "toldElsewhere" as const },
    ]),
  )("$name: a failure $how is told once, where it can be seen", async ({ name, leave, meanwhile, notice }) => {
    const { prompt, label } = prompts[name];
    act(() => root.render(<Panel prompt={prompt} />));
    typeInto(field()!, "game2");
    act(() => confirm(label).click());
    if (leave) act(() => void window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    meanwhile();
    await act(async () => service.pending[0].fail({ message: "Art/game2 already exists." }));

    const inPrompt = document.querySelector(".nrv-prompt-error:not(.nrv-prompt-error--hidden)")?.textContent ?? null;
    expect(inPrompt).toBe(leave ? null : "Art/game2 already exists.");
    const errors = visibleNotices().filter((n) => n.key !== "daemon");
    expect(errors.map((n) => [n.level, n.text, n.dismissable])).toEqual(notice ? [["error", prompts[name][notice], true]] : []);
  });
});
