import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { typeInto } from "../testing/typeInto";

const sent = vi.hoisted(() => [] as { argv: string[]; env: Record<string, string>; cwd: string }[]);
const workspace = vi.hoisted(() => ({ current: "/work/game" }));
// While set, the service's answers wait until the test lets them go.
const gate = vi.hoisted(() => ({ held: null as Promise<void> | null }));

vi.mock("../service/daemon", () => ({
  // The first run of a deletion asks for the project's name, of a sign-in for the password; the run
  // with the answer succeeds.
  daemonOpRaw: vi.fn(async (op: { argv: string[]; env: Record<string, string>; cwd: string }) => {
    sent.push({ argv: op.argv, env: op.env, cwd: op.cwd });
    await gate.held;
    if (op.argv[0] === "login")
      return "NORVANE_PASSWORD" in op.env
        ? { data: { ok: true, code: 0 }, text: "" }
        : { data: { ok: false, code: 3, data: { ask: "password" } }, text: "" };
    return op.argv.includes("--confirm-name")
      ? { data: { ok: true, code: 0 }, text: "" }
      : { data: { ok: false, code: 1, data: { ask: "projectName" } }, text: "" };
  }),
}));
vi.mock("../state/DaemonProvider", () => ({ useDaemon: () => ({ current: workspace.current }) }));
vi.mock("../state/SessionProvider", () => ({
  useSession: () => ({ serverName: "studio", workspace: null, handle: null }),
}));

const { ConsolePanel } = await import("./ConsolePanel");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;

// Types the text into the field and presses Enter, letting the service's answer arrive.
async function enter(field: HTMLInputElement, text: string) {
  typeInto(field, text);
  await act(async () => void field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
}

beforeEach(() => {
  sent.length = 0;
  workspace.current = "/work/game";
  gate.held = null;
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  act(() => root.render(<ConsolePanel />));
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

describe("a project deletion asking for the name", () => {
  it.each([
    { typed: "delproject Game", name: "Game", again: ["delproject", "Game", "--confirm-name", "Game"] },
    // After the end of options the option would be read as a second project name: it goes before them,
    // joined to a name that looks like an option so that it stays the option's value.
    {
      typed: "delproject -- -Old",
      name: "-Old",
      again: ["delproject", "--confirm-name=-Old", "--", "-Old"],
    },
  ])("$typed runs again with the name as --confirm-name", async ({ typed, name, again }) => {
    await enter(host.querySelector<HTMLInputElement>("[aria-label=Command]")!, typed);
    const ask = host.querySelector<HTMLInputElement>("[aria-label=\"The project's name\"]");
    expect(ask).not.toBeNull();
    await enter(ask!, name);
    expect(sent.map((s) => s.argv)).toEqual([typed.split(" "), again]);
  });
});

describe("an ask answered after the workspace changed", () => {
  // The server a command works on follows from its folder: the name confirmed for one workspace's
  // server must not delete the project of that name on the server of the workspace switched to.
  it("runs the command again in the folder it was asked from", async () => {
    await enter(host.querySelector<HTMLInputElement>("[aria-label=Command]")!, "delproject Game");
    workspace.current = "/work/other";
    act(() => root.render(<ConsolePanel />));
    await enter(host.querySelector<HTMLInputElement>("[aria-label=\"The project's name\"]")!, "Game");
    expect(sent.map((s) => s.cwd)).toEqual(["/work/game", "/work/game"]);
  });
});

describe("an ask the panel is gone for", () => {
  const lastLines = (n: number) =>
    Array.from(host.querySelectorAll(".console-line"), (line) => line.textContent).slice(-n);

  it.each([
    { when: "the ask is pending", asked: true },
    { when: "the command is still running", asked: false },
  ])("closing the panel while $when shows the command as cancelled", async ({ asked }) => {
    let release = () => {};
    if (!asked) gate.held = new Promise<void>((go) => (release = go));
    await enter(host.querySelector<HTMLInputElement>("[aria-label=Command]")!, "delproject Game");
    act(() => root.unmount());
    await act(async () => release());
    root = createRoot(host);
    act(() => root.render(<ConsolePanel />));
    expect(lastLines(2)).toEqual(["> delproject Game", "Cancelled."]);
    expect(sent).toHaveLength(1);
  });
});

describe("a command still running when the panel is shown again", () => {
  it("keeps the command field closed until it answers, so its answer follows its own line", async () => {
    let release = () => {};
    gate.held = new Promise<void>((go) => (release = go));
    await enter(host.querySelector<HTMLInputElement>("[aria-label=Command]")!, "delproject Game");
    act(() => root.unmount());
    root = createRoot(host);
    act(() => root.render(<ConsolePanel />));
    const field = () => host.querySelector<HTMLInputElement>("[aria-label=Command]")!;
    expect(field().disabled).toBe(true);
    await enter(field(), "status");
    expect(sent.map((s) => s.argv)).toEqual([["delproject", "Game"]]);
    await act(async () => release());
    expect(field().disabled).toBe(false);
  });
});

describe("a password asked for", () => {
  it("stays out of the page's markup while it is typed and travels in the environment", async () => {
    await enter(host.querySelector<HTMLInputElement>("[aria-label=Command]")!, "login");
    const ask = host.querySelector<HTMLInputElement>("[aria-label=Password]")!;
    expect(ask.type).toBe("password");
    typeInto(ask, "hunter2-secret");
    expect(document.body.innerHTML).not.toContain("hunter2-secret");
    await act(async () => void ask.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    expect(sent.map((s) => s.env)).toEqual([{}, { NORVANE_PASSWORD: "hunter2-secret" }]);
    expect(document.body.innerHTML).not.toContain("hunter2-secret");
  });
});

describe("a click in the console", () => {
  // The answers can be selected and copied: a click that ends a selection leaves it where it is, and
  // only a plain click takes the keyboard to the command field.
  it.each([
    { when: "a plain click", select: false, focused: true, selected: "" },
    { when: "a click that ends selecting an answer", select: true, focused: false, selected: "> delproject" },
  ])("$when", async ({ select, focused, selected }) => {
    await enter(host.querySelector<HTMLInputElement>("[aria-label=Command]")!, "delproject Game");
    const ask = host.querySelector<HTMLInputElement>("[aria-label=\"The project's name\"]")!;
    act(() => void ask.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    const line = host.querySelector(".console-line")!;
    const field = host.querySelector<HTMLInputElement>("[aria-label=Command]")!;
    field.blur();
    const selection = window.getSelection()!;
    selection.removeAllRanges();
    if (select) {
      const range = document.createRange();
      range.setStart(line.firstChild!, 0);
      range.setEnd(line.firstChild!, "> delproject".length);
      selection.addRange(range);
    }
    act(() => void line.dispatchEvent(new MouseEvent("click", { bubbles: true })));
    expect(document.activeElement === field).toBe(focused);
    expect(selection.toString()).toBe(selected);
  });
});
