import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createFakeShell } from "../shell/fakeShell";
import { setShell } from "../shell/shell";
import { resetStorageForTests } from "../state/storage";
import { CollapsiblePanel } from "./CollapsiblePanel";
import { ConfirmShell } from "./ConfirmShell";
import { DangerConfirm } from "./DangerConfirm";
import { InfoDialog } from "./InfoDialog";
import { Modal } from "./Modal";
import { PanelErrorBoundary } from "./PanelErrorBoundary";
import { PromptDialog } from "./PromptDialog";
import { saveFileWithMemory } from "./saveFileWithMemory";
import { Tooltip } from "./Tooltip";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
const render = (node: ReactNode) => act(() => root.render(node));
const $ = <T extends Element = HTMLElement>(sel: string) => document.querySelector<T>(sel);

beforeEach(() => {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  localStorage.clear();
  vi.useRealTimers();
});

describe("Modal and ConfirmShell", () => {
  it("Escape in a confirmation over a modal closes only the confirmation", () => {
    const closeModal = vi.fn();
    const dismiss = vi.fn();
    render(
      <Modal title="Settings" onClose={closeModal}>
        <ConfirmShell variant="danger" title="Sure?" onDismiss={dismiss} />
      </Modal>,
    );
    act(() => void document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(dismiss).toHaveBeenCalledTimes(1);
    expect(closeModal).not.toHaveBeenCalled();
  });

  it("Escape with a confirmation opened over another closes only the one on top, then the one under it", () => {
    const under = vi.fn();
    const top = vi.fn();
    const escape = () => act(() => void document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    render(<ConfirmShell variant="info" title="Replace files?" onDismiss={under} />);
    render(
      <>
        <ConfirmShell variant="info" title="Replace files?" onDismiss={under} />
        <ConfirmShell variant="info" title="That didn't work" onDismiss={top} />
      </>,
    );
    escape();
    expect([under.mock.calls.length, top.mock.calls.length]).toEqual([0, 1]);
    render(<ConfirmShell variant="info" title="Replace files?" onDismiss={under} />);
    escape();
    expect([under.mock.calls.length, top.mock.calls.length]).toEqual([1, 1]);
  });

  // The opener keeps its place; each dialog takes the focus into itself while it is open.
  it.each([
    ["a modal", (open: boolean) => open && <Modal title="Settings" onClose={() => {}}><button className="inside">Done</button></Modal>],
    ["an information dialog", (open: boolean) => open && <InfoDialog title="Saved" text="Done." onClose={() => {}} />],
    ["a danger confirmation", (open: boolean) => open && <DangerConfirm text="Delete it?" onCancel={() => {}} onConfirm={() => {}} />],
  ])("%s that goes away gives the focus back to the button that opened it", (_name, dialog) => {
    const view = (open: boolean) => (
      <>
        <button className="opener">Open</button>
        {dialog(open)}
      </>
    );
    render(view(false));
    $<HTMLButtonElement>(".opener")!.focus();
    render(view(true));
    $<HTMLButtonElement>("[role=dialog] button:not(.app-modal-close)")!.focus();
    expect(document.activeElement?.closest("[role=dialog]")).not.toBeNull();
    render(view(false));
    expect(document.activeElement).toBe($(".opener"));
  });

  it("draws a title given as markup as text", () => {
    render(<Modal title={'<img src=x onerror="alert(1)">'} onClose={() => {}} />);
    expect($(".app-modal-title")!.textContent).toBe('<img src=x onerror="alert(1)">');
    expect($(".app-modal-title img")).toBeNull();
  });
});

describe("PromptDialog", () => {
  const noEmpty = (v: string) => (v.trim() === "" ? "A name is needed." : null);

  it("shows no error for an empty field but keeps the button disabled", () => {
    render(<PromptDialog title="New Folder" label="Name" validate={noEmpty} onSubmit={() => ({ ok: true })} onCancel={() => {}} />);
    expect($(".nrv-prompt-error")!.className).toContain("nrv-prompt-error--hidden");
    expect($<HTMLButtonElement>(".nrv-btn--primary")!.disabled).toBe(true);
  });

  it("a refused submit shows its error, and typing clears it", async () => {
    const onSubmit = vi.fn().mockResolvedValue({ ok: false, error: "That name is taken." });
    render(<PromptDialog title="Rename" initialValue=" art " onSubmit={onSubmit} onCancel={() => {}} />);
    await act(async () => $<HTMLButtonElement>(".nrv-btn--primary")!.click());
    expect(onSubmit).toHaveBeenCalledWith("art");
    expect($(".nrv-prompt-error")!.textContent).toBe("That name is taken.");
    const input = $<HTMLInputElement>(".nrv-prompt-input")!;
    await act(async () => {
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      set.call(input, "art2");
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect($(".nrv-prompt-error")!.className).toContain("nrv-prompt-error--hidden");
  });
});

describe("Tooltip", () => {
  it("shows after 550 ms of hovering, and a press hides it", () => {
    vi.useFakeTimers();
    render(
      <Tooltip title="Submit" text="Sends your changes">
        <button type="button">go</button>
      </Tooltip>,
    );
    const target = $("button")!;
    act(() => void target.dispatchEvent(new MouseEvent("mouseover", { bubbles: true, clientX: 10, clientY: 10 })));
    act(() => void vi.advanceTimersByTime(549));
    expect($(".dk-tip")).toBeNull();
    act(() => void vi.advanceTimersByTime(1));
    expect($(".dk-tip")!.textContent).toBe("SubmitSends your changes");
    act(() => void target.dispatchEvent(new MouseEvent("mousedown", { bubbles: true })));
    expect($(".dk-tip")).toBeNull();
  });
});

describe("CollapsiblePanel", () => {
  it("keeps a folded section folded across restarts; a corrupt stored value unfolds everything", () => {
    render(<CollapsiblePanel id="storage" title="Storage">body</CollapsiblePanel>);
    act(() => $<HTMLButtonElement>(".bl-panel-head")!.click());
    expect(JSON.parse(localStorage.getItem("nrv-admin-closed")!)).toEqual(["storage"]);
    act(() => root.unmount());
    root = createRoot(host);
    render(<CollapsiblePanel id="storage" title="Storage">body</CollapsiblePanel>);
    expect($(".bl-panel-body")).toBeNull();
    act(() => root.unmount());
    localStorage.setItem("nrv-admin-closed", "{not json");
    root = createRoot(host);
    render(<CollapsiblePanel id="storage" title="Storage">body</CollapsiblePanel>);
    expect($(".bl-panel-body")!.textContent).toBe("body");
  });
});

describe("local storage that refuses every write", () => {
  beforeEach(() => {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
  });
  afterEach(() => {
    vi.restoreAllMocks();
    setShell(null);
    resetStorageForTests();
  });

  it("keeps a folded section folded while the page runs", () => {
    render(<CollapsiblePanel id="storage" title="Storage">body</CollapsiblePanel>);
    act(() => $<HTMLButtonElement>(".bl-panel-head")!.click());
    act(() => root.unmount());
    root = createRoot(host);
    render(<CollapsiblePanel id="storage" title="Storage">body</CollapsiblePanel>);
    expect($(".bl-panel-body")).toBeNull();
  });

  it("proposes the folder of the last save for the next one while the page runs", async () => {
    const fake = createFakeShell();
    const asked: unknown[] = [];
    const chosen = ["C:\\Backups\\first.nrvbak", null];
    fake.handle("shell:dialog.save", (args) => {
      asked.push(args.defaultPath);
      return chosen.shift();
    });
    setShell(fake);
    await saveFileWithMemory("backups", "first.nrvbak");
    await saveFileWithMemory("backups", "second.nrvbak");
    expect(asked).toEqual(["first.nrvbak", "C:\\Backups\\second.nrvbak"]);
  });
});

describe("PanelErrorBoundary", () => {
  it.each([
    ["an error", new Error("tree is gone"), "Repository stopped working: tree is gone"],
    ["a page error", { message: "The server answered 500.", status: 500 }, "Repository stopped working: The server answered 500."],
    ["a text", "bad row", "Repository stopped working: bad row"],
  ])("shows the message of %s thrown while drawing, and Try again draws the panel again", (_name, thrown, shown) => {
    const quiet = vi.spyOn(console, "error").mockImplementation(() => {});
    let fail = true;
    const Panel = () => {
      if (fail) throw thrown;
      return <p className="drawn">files</p>;
    };
    render(
      <PanelErrorBoundary title="Repository">
        <Panel />
      </PanelErrorBoundary>,
    );
    expect($(".panel-failed p")!.textContent).toBe(shown);
    fail = false;
    act(() => $<HTMLButtonElement>(".panel-failed button")!.click());
    expect($(".drawn")!.textContent).toBe("files");
    quiet.mockRestore();
  });
});
