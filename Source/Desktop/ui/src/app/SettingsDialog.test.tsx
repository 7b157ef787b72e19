import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// The command-line program's status and installation wait until the test answers them.
const { pending, answer, held } = await vi.hoisted(async () => (await import("../testing/heldAnswers")).heldAnswers());
vi.mock("../state/engine", () => ({
  engineCliStatus: () => held("engine_cli_status"),
  engineCliInstall: () => held("engine_cli_install"),
}));
vi.mock("../state/SettingsProvider", () => ({
  useSettings: () => ({
    appTheme: "default",
    showServerNames: true,
    showMemberTimezones: false,
    warningsEnabled: true,
    listChangesHint: true,
    allowUncheckedEdits: false,
    caDisabled: false,
    daemonError: null,
  }),
}));

const { SettingsDialog } = await import("./SettingsDialog");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
const installButton = () => [...document.querySelectorAll<HTMLButtonElement>(".settings-row--action button")].find((b) => /CLI|Installing/.test(b.textContent ?? ""))!;
const installed = { found: { path: "/home/ann/.local/bin/norvane", version: "0.5.1" }, compatible: true, installDir: "/home/ann/.local/bin", shadowedBy: null };
const missing = { found: null, compatible: false, installDir: "/home/ann/.local/bin", shadowedBy: null };

beforeEach(() => {
  pending.length = 0;
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  act(() => root.render(<SettingsDialog onClose={() => {}} onResetWindows={() => {}} onSwitchPage={() => {}} />));
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

describe("the command-line row", () => {
  it("reads Reinstall CLI once the program is found", async () => {
    expect(installButton().textContent).toBe("Install CLI");
    await answer("engine_cli_status", installed);
    expect(installButton().textContent).toBe("Reinstall CLI");
  });

  it("an installation's answer stands over the status asked before it and answering after it", async () => {
    act(() => installButton().click());
    expect(installButton().textContent).toBe("Installing…");
    expect(installButton().disabled).toBe(true);
    await answer("engine_cli_install", installed);
    expect(installButton().textContent).toBe("Reinstall CLI");
    // The status asked when the row was first shown, from before the installation.
    await answer("engine_cli_status", missing);
    expect(installButton().textContent).toBe("Reinstall CLI");
  });

  it("a failed installation shows its text and leaves the status read before it to show", async () => {
    act(() => installButton().click());
    const index = pending.findIndex((p) => p.what === "engine_cli_install");
    const [refused] = pending.splice(index, 1);
    await act(async () => refused.fail("The folder can't be written."));
    expect(document.querySelector(".settings-error")?.textContent).toBe("The folder can't be written.");
    expect(installButton().disabled).toBe(false);
    await answer("engine_cli_status", installed);
    expect(installButton().textContent).toBe("Reinstall CLI");
  });
});
