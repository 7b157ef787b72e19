import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createFakeShell, type FakeShell } from "../shell/fakeShell";
import { setShell } from "../shell/shell";
import { EngineProvider } from "../state/EngineProvider";
import { EngineButton } from "./EngineButton";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// The workspace the page has chosen; the tests switch it.
let current: string | null = null;
vi.mock("../state/DaemonProvider", () => ({ useDaemon: () => ({ current }) }));
vi.mock("../state/SessionProvider", () => ({ useSession: () => ({ signedIn: true }) }));
vi.mock("../state/SettingsProvider", () => ({ useSettings: () => ({ listChangesHint: false }) }));

const statusOf = (workspace: string) => ({
  state: "available",
  reason: null,
  projects: [{ engine: "unreal", root: `${workspace}/Game`, name: "Game", version: "5.4", supported: true, choice: "ue54", installed: null }],
  bundledRelease: 3,
  choices: [{ id: "ue54", label: "Unreal Engine 5.4", engine: "unreal" }],
});

let fake: FakeShell;
let host: HTMLDivElement;
let root: Root;
// Per workspace, the status answers still waiting (a workspace listed here answers only when released).
let held: Map<string, ((status: unknown) => void)[]>;

const settle = () => act(async () => {});
const draw = () =>
  act(() =>
    root.render(
      <EngineProvider>
        <EngineButton />
      </EngineProvider>,
    ),
  );
const folderField = () => document.querySelector<HTMLInputElement>("#engine-folder");
const callsOf = (command: string) => fake.calls.filter((c) => c.command === command).map((c) => c.args);

beforeEach(async () => {
  held = new Map();
  current = "/ws/a";
  fake = createFakeShell();
  fake.handle("engine_capabilities", () => ({ enabled: true, reason: null }));
  fake.handle("engine_cli_status", () => ({ found: { path: "/bin/norvane", version: "1.0.0" }, compatible: true }));
  fake.handle("engine_status", (args) => {
    const workspace = args.workspace as string;
    const waiting = held.get(workspace);
    if (!waiting) return statusOf(workspace);
    return new Promise((resolve) => waiting.push(resolve));
  });
  fake.handle("engine_plan", () => ({ checkout: 0, add: 4, delete: 0, revert: 0, ignoredOnly: false, blockers: [] }));
  fake.handle("engine_install", () => ({ ok: true, message: "Installed.", changed: [] }));
  setShell(fake);
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  draw();
  await settle();
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

const press = async () => {
  await act(async () => document.querySelector<HTMLButtonElement>(".engine-button")!.click());
  await settle();
};

describe("the engine dialog works on the workspace whose project it shows", () => {
  it("waits for the new workspace's status instead of offering the previous workspace's project", async () => {
    held.set("/ws/b", []);
    current = "/ws/b";
    draw();
    await settle();
    await press();
    // The previous workspace's project must not be offered for the new workspace.
    expect(folderField()?.value ?? null).not.toBe("/ws/a/Game/Plugins/NorvaneIntegration");
    for (const resolve of held.get("/ws/b")!) resolve(statusOf("/ws/b"));
    await settle();
    await press();
    expect(folderField()?.value).toBe("/ws/b/Game/Plugins/NorvaneIntegration");
    for (const plan of callsOf("engine_plan")) expect(String(plan.targetDir).startsWith(`${plan.workspace}/`)).toBe(true);
  });

  it("installs into the workspace it was opened for when the page's workspace changes meanwhile", async () => {
    await press();
    expect(folderField()?.value).toBe("/ws/a/Game/Plugins/NorvaneIntegration");
    current = "/ws/b";
    draw();
    await settle();
    const install = [...document.querySelectorAll<HTMLButtonElement>(".nrv-btn--primary")].find((b) => b.textContent === "Install")!;
    await act(async () => install.click());
    await settle();
    expect(callsOf("engine_install")).toEqual([{ workspace: "/ws/a", choice: "ue54", targetDir: "/ws/a/Game/Plugins/NorvaneIntegration" }]);
  });

  it("a check of the command-line program answered after a switch opens the dialog for the workspace now chosen", async () => {
    let answerCli: (status: unknown) => void = () => {};
    fake.handle("engine_cli_status", () => new Promise((resolve) => (answerCli = resolve)));
    await press();
    current = "/ws/b";
    draw();
    await settle();
    await act(async () => answerCli({ found: { path: "/bin/norvane", version: "1.0.0" }, compatible: true }));
    await settle();
    expect(folderField()?.value).toBe("/ws/b/Game/Plugins/NorvaneIntegration");
    for (const plan of callsOf("engine_plan")) expect(plan.workspace).toBe("/ws/b");
  });
});

describe("a status read for a dialog that answers after the user moved on", () => {
  const buttonNamed = (name: string) => [...document.querySelectorAll<HTMLButtonElement>(".nrv-btn")].find((b) => b.textContent === name)!;
  const release = async (workspace: string) => {
    await act(async () => {
      for (const resolve of held.get(workspace) ?? []) resolve(statusOf(workspace));
      held.delete(workspace);
    });
    await settle();
  };
  // The command-line program is installed from its dialog, whose status read then waits for the test.
  const installCli = async () => {
    fake.handle("engine_cli_status", () => ({ found: null, compatible: false }));
    fake.handle("engine_cli_install", () => ({ found: { path: "/bin/norvane", version: "1.0.0" }, compatible: true }));
    await press();
    held.set("/ws/a", []);
    await act(async () => buttonNamed("Install").click());
    await settle();
  };

  it.each([
    {
      name: "the page turned to another workspace: the dialog opens on that one",
      steps: async () => {
        held.set("/ws/c", []);
        current = "/ws/c";
        draw();
        await settle();
        await press();
        current = "/ws/b";
        draw();
        await settle();
        await release("/ws/c");
      },
      folder: "/ws/b/Game/Plugins/NorvaneIntegration",
    },
    {
      name: "the command-line dialog was left with Abort: nothing opens",
      steps: async () => {
        await installCli();
        await act(async () => buttonNamed("Abort").click());
        await settle();
        await release("/ws/a");
      },
      folder: null,
    },
  ])("$name", async ({ steps, folder }) => {
    await steps();
    expect(folderField()?.value ?? null).toBe(folder);
    for (const plan of callsOf("engine_plan")) expect(String(plan.targetDir).startsWith(`${plan.workspace}/`)).toBe(true);
  });

  it("the command-line dialog sends no second installation while the status is read", async () => {
    await installCli();
    await act(async () => buttonNamed("Install").click());
    await settle();
    expect(callsOf("engine_cli_install")).toHaveLength(1);
    await release("/ws/a");
    expect(folderField()?.value).toBe("/ws/a/Game/Plugins/NorvaneIntegration");
  });
});
