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
const { allNotices, clearNotice, visibleNotices } = await import("../service/notices");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
const installButton = () => [...document.querySelectorAll<HTMLButtonElement>(".settings-row--action button")].find((b) => /CLI|Installing/.test(b.textContent ?? ""))!;
const installed = { found: { path: "/home/ann/.local/bin/norvane", version: "0.5.1" }, compatible: true, installDir: "/home/ann/.local/bin", shadowedBy: null };
const missing = { found: null, compatible: false, installDir: "/home/ann/.local/bin", shadowedBy: null };

const openDialog = () => act(() => root.render(<SettingsDialog onClose={() => {}} onResetWindows={() => {}} onSwitchPage={() => {}} />));

beforeEach(() => {
  pending.length = 0;
  for (const n of allNotices()) clearNotice(n.key);
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  openDialog();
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

describe("an installation still running when the dialog is closed", () => {
  const fail = async (reason: unknown) => {
    const index = pending.findIndex((p) => p.what === "engine_cli_install");
    const [refused] = pending.splice(index, 1);
    await act(async () => refused.fail(reason));
  };
  const closeDialog = () => act(() => root.render(null));
  const lateNotices = () => visibleNotices().map((n) => [n.level, n.text, n.dismissable]);

  it.each([
    {
      name: "tells its failure as a page-wide notice",
      reopen: false,
      end: () => fail("The folder can't be written."),
      row: null,
      notices: [["error", "Installing the command-line program failed: The folder can't be written.", true]],
    },
    {
      name: "is followed by the dialog opened again, which starts no second one",
      reopen: true,
      end: () => answer("engine_cli_install", installed),
      row: "Reinstall CLI",
      notices: [],
    },
    {
      name: "tells its failure in the dialog opened again",
      reopen: true,
      end: () => fail("The folder can't be written."),
      row: "Install CLI",
      notices: [],
    },
  ])("$name", async ({ reopen, end, row, notices }) => {
    act(() => installButton().click());
    closeDialog();
    if (reopen) {
      openDialog();
      expect([installButton().textContent, installButton().disabled]).toEqual(["Installing…", true]);
      act(() => installButton().click());
    }
    expect(pending.filter((p) => p.what === "engine_cli_install")).toHaveLength(1);
    await end();
    expect(installButton()?.textContent ?? null).toBe(row);
    if (reopen && row === "Install CLI") expect(document.querySelector(".settings-error")?.textContent).toBe("The folder can't be written.");
    expect(lateNotices()).toEqual(notices);
  });
});
