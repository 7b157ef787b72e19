import { act, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { allNotices, clearNotice, setNotice, visibleNotices } from "../service/notices";
import { heldAnswers } from "../testing/heldAnswers";
import { typeInto } from "../testing/typeInto";

const service = vi.hoisted(() => ({ current: null as ReturnType<typeof import("../testing/heldAnswers").heldAnswers> | null }));

vi.mock("../service/daemon", () => ({
  daemonOp: (op: { op: string; paths: string[] }) => service.current!.held(`${op.op} ${op.paths.join(" ")}`),
}));
vi.mock("../service/useApi", () => ({ useCommand: () => service.current!.command }));

const { SubmitDialog } = await import("./SubmitDialog");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
let closes: (number | null)[];
// The revisions the panel is told of without a close.
let told: number[];
let openAgain: () => void;
// The workspace the panel shows.
const shownRoot = { current: "/work/game" as string | null };

// The repository panel's way with the dialog: shown while a scope is set, the scope cleared on close,
// and the Submit action able to open a fresh dialog at once.
function Panel() {
  const [opened, setOpened] = useState(1);
  const [open, setOpen] = useState(true);
  openAgain = () => {
    setOpened((n) => n + 1);
    setOpen(true);
  };
  return open ? (
    <SubmitDialog
      key={opened}
      root="/work/game"
      scope={["Art/hero.png"]}
      release={[]}
      requireDescriptions={false}
      project="Game"
      shownRoot={shownRoot}
      onClose={(revision) => {
        closes.push(revision);
        setOpen(false);
      }}
      onSubmitted={(revision) => told.push(revision)}
    />
  ) : null;
}

const footerButton = (text: RegExp) => [...document.querySelectorAll<HTMLButtonElement>(".app-modal-footer button")].find((b) => text.test(b.textContent ?? ""));
const submitButton = () => [...document.querySelectorAll<HTMLButtonElement>(".app-modal-footer button")].find((b) => /^Submit/.test(b.textContent ?? ""));

beforeEach(() => {
  service.current = heldAnswers();
  closes = [];
  told = [];
  shownRoot.current = "/work/game";
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  act(() => root.render(<Panel />));
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  for (const n of allNotices()) clearNotice(n.key);
});

describe("a submit still running when its dialog is closed", () => {
  it("its revision, answered once the panel shows a new dialog, leaves that dialog open", async () => {
    const held = service.current!;
    await held.answer("submitPreview Art/hero.png", { files: [{ path: "Art/hero.png", change: "edit" }] });
    act(() => submitButton()!.click());
    const running = held.pending.find((p) => p.what.startsWith("submit "));
    expect(running, "the submit command").toBeDefined();
    act(() => void document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(closes).toEqual([null]);

    act(() => openAgain());
    await held.answer("submitPreview Art/hero.png", { files: [{ path: "Art/hero.png", change: "edit" }] });
    held.pending.splice(held.pending.indexOf(running!), 1);
    await act(async () => running!.answer({ revision: 7, conflicts: [] }));

    expect(closes).toEqual([null]);
    expect(document.querySelector(".app-modal-title")?.textContent).toBe("Submit a new revision");
    expect(submitButton()?.textContent).toBe("Submit 1 file");
  });
});

describe("a revision made by a dialog closed without one", () => {
  const escape = () => act(() => void document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
  it.each([
    { name: "a submit answering after Escape", conflicts: [], leave: "before" },
    { name: "a result left with Escape", conflicts: [{ path: "Art/hero.png", reason: "checked out by bob" }], leave: "after" },
    { name: "a result left with the close button", conflicts: [{ path: "Art/hero.png", reason: "checked out by bob" }], leave: "close" },
  ])("$name is still told to the panel, so its history lists it", async ({ conflicts, leave }) => {
    const held = service.current!;
    await held.answer("submitPreview Art/hero.png", { files: [{ path: "Art/hero.png", change: "edit" }] });
    act(() => submitButton()!.click());
    if (leave === "before") escape();
    await held.answer("submit -m  -- //Art/hero.png", { revision: 7, conflicts });
    if (leave === "after") escape();
    if (leave === "close") act(() => document.querySelector<HTMLButtonElement>(".app-modal-close")!.click());
    expect([closes, told]).toEqual([[null], [7]]);
  });
});

describe("a submit that fails after its dialog was left with Escape", () => {
  it.each([
    { name: "its own failure", failure: { message: "The server refused the revision." }, notices: ["The server refused the revision."] },
    { name: "a failure already shown page-wide", failure: { message: "The server can't be reached.", general: true }, notices: [] },
    { name: "a failure while the service connection is shown lost", failure: { message: "the Norvane daemon closed the connection" }, lost: true, notices: [] },
    { name: "a failure after the panel turned to another workspace", failure: { message: "The server refused the revision." }, turned: true, notices: ["The submit in Game failed: The server refused the revision."] },
  ])("shows $name as a page-wide notice once", async ({ failure, lost, turned, notices }) => {
    const held = service.current!;
    await held.answer("submitPreview Art/hero.png", { files: [{ path: "Art/hero.png", change: "edit" }] });
    act(() => submitButton()!.click());
    const running = held.pending.find((p) => p.what.startsWith("submit "))!;
    act(() => void document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(closes).toEqual([null]);
    if (lost) setNotice("daemon", { level: "error", text: "Reconnecting to Norvane's background service…" });
    if (turned) shownRoot.current = "/work/other";
    held.pending.splice(held.pending.indexOf(running), 1);
    await act(async () => running.fail(failure));
    expect(visibleNotices().filter((n) => n.key !== "daemon").map((n) => [n.level, n.text])).toEqual(notices.map((text) => ["error", expect.stringContaining(text)]));
  });
});

describe("while a submit runs", () => {
  const three = { files: ["Art/a.png", "Art/b.png", "Art/c.png"].map((path) => ({ path, change: "edit" })) };
  const row = (path: string) => [...document.querySelectorAll<HTMLButtonElement>(".revision-file-row")].find((r) => r.textContent?.includes(path))!;
  const field = () => document.querySelector<HTMLTextAreaElement>(".nrv-field")!;
  const metaValue = (label: string) =>
    [...document.querySelectorAll(".nrv-meta-item")].find((i) => i.querySelector(".nrv-meta-label")?.textContent === label)?.querySelector(".nrv-meta-value")?.textContent;

  it.each([
    { name: "a file's row", change: () => row("Art/b.png").click() },
    { name: "the select toggle", change: () => footerButton(/Deselect All/)!.click() },
  ])("$name and the description can't be changed, so the dialog shows what was sent", async ({ change }) => {
    const held = service.current!;
    await held.answer("submitPreview Art/hero.png", three);
    typeInto(field(), "New hero art");
    act(() => submitButton()!.click());
    const running = held.pending.find((p) => p.what.startsWith("submit "));
    expect(running?.what).toBe("submit -m New hero art -- //Art/a.png //Art/b.png //Art/c.png");
    act(change);
    expect(document.querySelectorAll(".submit-file-row--excluded")).toHaveLength(0);
    // The description sent is not edited while its revision is made.
    expect(field().readOnly).toBe(true);

    await held.answer(running!.what, { revision: 9, conflicts: [{ path: "Art/c.png", reason: "checked out by bob" }] });
    expect(metaValue("Files changed")).toBe("2/3");
    expect(field().value).toBe("New hero art");
  });

  it("a refused submit gives the files and the description back as they were", async () => {
    const held = service.current!;
    await held.answer("submitPreview Art/hero.png", three);
    typeInto(field(), "New hero art");
    act(() => submitButton()!.click());
    const running = held.pending.find((p) => p.what.startsWith("submit "))!;
    held.pending.splice(held.pending.indexOf(running), 1);
    await act(async () => running.fail({ message: "Nothing was submitted, as the server accepted none of the changes." }));
    expect(document.querySelector(".nrv-hint--warning")?.textContent).toBe("Nothing was submitted, as the server accepted none of the changes.");
    expect([field().readOnly, field().value, submitButton()?.textContent]).toEqual([false, "New hero art", "Submit 3 files"]);
    act(() => row("Art/b.png").click());
    expect(submitButton()?.textContent).toBe("Submit 2 files");
  });
});

describe("a dialog whose scope changes while it is open", () => {
  const warnings = () => [...document.querySelectorAll(".nrv-hint--warning")].map((h) => h.textContent);
  const paths = () => [...document.querySelectorAll(".revision-file-path")].map((p) => p.textContent);
  const metaValue = (label: string) =>
    [...document.querySelectorAll(".nrv-meta-item")].find((i) => i.querySelector(".nrv-meta-label")?.textContent === label)?.querySelector(".nrv-meta-value")?.textContent;
  let submitted: number[];
  beforeEach(() => {
    submitted = [];
  });
  const dialogFor = (scope: string[]) => (
    <SubmitDialog
      root="/work/game"
      scope={scope}
      release={[]}
      requireDescriptions={false}
      project="Game"
      shownRoot={shownRoot}
      onClose={(r) => closes.push(r)}
      onSubmitted={(r) => submitted.push(r)}
    />
  );
  const two = { files: ["Art/a.png", "Art/c.png"].map((path) => ({ path, change: "edit" })) };
  const onlyB = { files: [{ path: "Art/b.png", change: "edit" }] };

  it.each([
    {
      name: "the failure of the preview before",
      before: async (held: ReturnType<typeof heldAnswers>) => {
        const first = held.pending.find((p) => p.what === "submitPreview Art")!;
        held.pending.splice(held.pending.indexOf(first), 1);
        await act(async () => first.fail({ message: "The service is busy." }));
        expect(warnings()).toEqual(["The service is busy."]);
      },
      submitted: [],
    },
    {
      name: "the result of a submit that left a file behind",
      before: async (held: ReturnType<typeof heldAnswers>) => {
        await held.answer("submitPreview Art", two);
        act(() => submitButton()!.click());
        await held.answer("submit -m  -- //Art/a.png //Art/c.png", { revision: 5, conflicts: [{ path: "Art/c.png", reason: "checked out by bob" }] });
        expect(metaValue("Files changed")).toBe("1/2");
      },
      // The revision made is told though its result is no longer shown.
      submitted: [5],
    },
    {
      name: "the end of a submit still running for the scope before",
      before: async (held: ReturnType<typeof heldAnswers>) => {
        await held.answer("submitPreview Art", two);
        act(() => submitButton()!.click());
      },
      after: async (held: ReturnType<typeof heldAnswers>) => {
        // The new scope's dialog is not busy with the submit before.
        expect([submitButton()?.textContent, submitButton()?.disabled]).toEqual(["Submit 1 file", false]);
        await held.answer("submit -m  -- //Art/a.png //Art/c.png", { revision: 5, conflicts: [] });
        expect(closes).toEqual([]);
        // What the server would accept now is asked again.
        await held.answer("submitPreview Art/b.png", onlyB);
      },
      submitted: [5],
    },
  ])("shows the new scope's preview, not $name", async ({ before, after, submitted: told }) => {
    const held = service.current!;
    act(() => root.render(dialogFor(["Art"])));
    await before(held);

    act(() => root.render(dialogFor(["Art/b.png"])));
    await held.answer("submitPreview Art/b.png", onlyB);
    await after?.(held);
    expect([warnings(), paths(), metaValue("Files changed"), submitButton()?.textContent]).toEqual([[], ["Art/b.png"], "1/1", "Submit 1 file"]);
    expect(submitted).toEqual(told);
    expect(held.pending.map((p) => p.what).filter((w) => w !== "submitPreview Art/hero.png")).toEqual([]);
  });

  it("asked for the whole workspace while a submit runs, it no longer offers what that submit sent", async () => {
    const held = service.current!;
    act(() => root.render(dialogFor(["Art"])));
    await held.answer("submitPreview Art", two);
    act(() => submitButton()!.click());

    act(() => root.render(dialogFor([])));
    await held.answer("submitPreview ", { files: ["Art/a.png", "Art/b.png", "Art/c.png"].map((path) => ({ path, change: "edit" })) });
    expect(paths()).toEqual(["Art/a.png", "Art/b.png", "Art/c.png"]);
    await held.answer("submit -m  -- //Art/a.png //Art/c.png", { revision: 5, conflicts: [{ path: "Art/c.png", reason: "checked out by bob" }] });
    expect([closes, submitted]).toEqual([[], [5]]);

    await held.answer("submitPreview ", { files: ["Art/b.png", "Art/c.png"].map((path) => ({ path, change: "edit" })) });
    expect([paths(), submitButton()?.textContent]).toEqual([["Art/b.png", "Art/c.png"], "Submit 2 files"]);
    expect(held.pending.map((p) => p.what).filter((w) => w !== "submitPreview Art/hero.png")).toEqual([]);
  });

  it("asked again for the same scope, keeps the files the user unticked unticked", async () => {
    const held = service.current!;
    act(() => root.render(dialogFor(["Art"])));
    await held.answer("submitPreview Art", two);
    act(() => submitButton()!.click());

    act(() => root.render(dialogFor([])));
    await held.answer("submitPreview ", { files: ["Art/a.png", "Art/b.png", "Art/c.png", "Art/d.png"].map((path) => ({ path, change: "edit" })) });
    const row = (path: string) => [...document.querySelectorAll<HTMLButtonElement>(".revision-file-row")].find((r) => r.textContent?.includes(path))!;
    act(() => row("Art/b.png").click());
    await held.answer("submit -m  -- //Art/a.png //Art/c.png", { revision: 5, conflicts: [] });

    await held.answer("submitPreview ", { files: ["Art/b.png", "Art/d.png", "Art/e.png"].map((path) => ({ path, change: "edit" })) });
    expect([paths(), submitButton()?.textContent]).toEqual([["Art/b.png", "Art/d.png", "Art/e.png"], "Submit 2 files"]);
    act(() => submitButton()!.click());
    expect(held.pending.map((p) => p.what).filter((w) => w.startsWith("submit "))).toEqual(["submit -m  -- //Art/d.png //Art/e.png"]);
  });
});
