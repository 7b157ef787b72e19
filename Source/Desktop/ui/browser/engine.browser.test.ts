// The engine integration button in the repository panel's header and its dialogs, in Chromium with the
// fake relay answering the backend's engine commands: every state of the button, the command-line check,
// the installer with its plan summary, defaults and result, and the installed plug-in's removal.
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { connectedScenario, launch, openPage, pageDir, serve } from "./harness.mjs";

let browser: Browser;
let url: string;
let close: () => void;

beforeAll(async () => {
  const served = await serve(pageDir());
  url = served.url;
  close = () => served.server.close();
  browser = await launch();
});

afterAll(async () => {
  await browser?.close();
  close?.();
});

const CHOICES = [
  { id: "unreal-5.4", label: "Unreal Engine 5.4", engine: "unreal" },
  { id: "unreal-5.3", label: "Unreal Engine 5.3", engine: "unreal" },
  { id: "unity", label: "Unity 2022.3 or later", engine: "unity" },
];
const moon = { engine: "unreal", root: "/work/game/Moon", name: "Moon", version: "5.4", supported: true, choice: "unreal-5.4", installed: null };
const kart = { engine: "unity", root: "C:\\Games\\Kart\\", name: "Kart", version: null, supported: false, choice: "unity", installed: null };

function engineScenario(backend: Record<string, unknown>) {
  return {
    ...connectedScenario(),
    backend: {
      engine_capabilities: { enabled: true, reason: null },
      engine_cli_status: { found: { path: "/usr/bin/norvane", version: "0.5.1" }, compatible: true, installDir: "/home/ada/.local/bin", shadowedBy: null },
      engine_status: { state: "available", reason: null, projects: [moon], bundledRelease: 7, choices: CHOICES },
      engine_plan: { checkout: 3, add: 1, delete: 2, revert: 0, ignoredOnly: false, blockers: [] },
      engine_install: { ok: true, message: "Installed. The changes are waiting in your changelist; submit them to share them with your team." },
      ...backend,
    },
  };
}

type Call = { command: string; args: any };
const backendCalls = (page: Page, command: string) =>
  page.evaluate((c) => ((window as any).__fake.calls as Call[]).filter((x) => x.command === c).map((x) => x.args), command);
const button = (page: Page) => page.locator(".panel-frame[data-panel=repo] .engine-button");
const dialog = (page: Page) => page.getByRole("dialog");

async function open(backend: Record<string, unknown>, storage: Record<string, string> = {}) {
  const opened = await openPage(browser, url, engineScenario(backend), storage);
  await opened.page.locator(".panel-frame[data-panel=repo]").waitFor();
  return opened;
}

describe("engine button", () => {
  it.each([
    ["none", "Engine Integration", false],
    ["available", "Engine Integration Available", true],
    ["installed", "Engine Integration Installed", false],
    ["outdated", "Engine Integration Outdated", true],
    ["something new", "Engine Integration", false],
  ])("state %s: %s, highlighted %s", async (state, label, highlighted) => {
    const { page, context, errors } = await open({ engine_status: { state, projects: [moon], choices: CHOICES, bundledRelease: 7 } });
    await expect.poll(() => button(page).evaluate((b) => b.firstChild?.textContent)).toBe(label);
    expect(await button(page).locator(".panel-header-shimmer").count()).toBe(highlighted ? 1 : 0);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("is not shown without the engine features, and not highlighted with the hint setting off", async () => {
    const off = await open({ engine_capabilities: { enabled: false, reason: "no payload" } });
    await off.page.locator(".panel-frame[data-panel=repo] .panel-header").waitFor();
    expect(await button(off.page).count()).toBe(0);
    await off.context.close();
    const quiet = await open({}, { "nrv-settings-v2": JSON.stringify({ listChangesHint: false }) });
    await button(quiet.page).waitFor();
    expect(await button(quiet.page).locator(".panel-header-shimmer").count()).toBe(0);
    await quiet.context.close();
  });

  it("is disabled while it asks for the command-line program's status", async () => {
    const { page, context } = await open({ engine_cli_status: { pending: true } });
    await button(page).click();
    await expect.poll(() => button(page).isDisabled()).toBe(true);
    expect(await dialog(page).count()).toBe(0);
    await context.close();
  });

  it("without a status of the workspace asks to sign in and link first", async () => {
    const { page, context } = await open({ engine_status: null });
    await button(page).click();
    await expect.poll(() => dialog(page).locator(".engine-body").textContent()).toBe("Sign in and link a workspace folder first.");
    await dialog(page).getByRole("button", { name: "Close", exact: true }).last().click();
    expect(await dialog(page).count()).toBe(0);
    await context.close();
  });
});

describe("command-line dialog", () => {
  it.each([
    [
      "not found",
      { found: null, compatible: false, installDir: "/home/ada/.local/bin", shadowedBy: null },
      "Install",
      ["Norvane engine integrations do not work without the CLI installed. Would you like to install that now?", "It goes in /home/ada/.local/bin, and that folder is added to your PATH, as the Norvane CLI installer does."],
    ],
    [
      "an older one, shadowed",
      { found: { path: "/opt/norvane/norvane", version: "0.4.0" }, compatible: false, shadowedBy: "/opt/norvane/norvane" },
      "Update",
      [
        "Norvane engine integrations need a CLI that matches this app. The one at /opt/norvane/norvane is version 0.4.0. Would you like to update it now?",
        "Remove /opt/norvane/norvane afterwards: the plugins look there first, so they would keep using it.",
      ],
    ],
    ["a failed check", { reject: "no such program" }, "Install", ["Norvane engine integrations do not work without the CLI installed. Would you like to install that now?"]],
  ])("%s", async (_name, cli, action, texts) => {
    const { page, context } = await open({ engine_cli_status: cli });
    await button(page).click();
    await dialog(page).waitFor();
    expect(await dialog(page).locator(".app-modal-title").textContent()).toBe("Norvane CLI");
    expect(await dialog(page).locator(".engine-body p").allTextContents()).toEqual(texts);
    expect(await dialog(page).locator(".app-modal-footer button").allTextContents()).toEqual(["Abort", action]);
    await context.close();
  });

  it("installing: still shadowed shows what to remove; a compatible answer goes on to the installer", async () => {
    const notFound = { found: null, compatible: false, installDir: "/home/ada/.local/bin" };
    const { page, context } = await open({
      engine_cli_status: notFound,
      engine_cli_install: { found: { path: "/opt/n", version: "0.4.0" }, compatible: false, shadowedBy: "/opt/n" },
    });
    await button(page).click();
    await dialog(page).getByRole("button", { name: "Install" }).click();
    await expect.poll(() => dialog(page).locator(".engine-error").textContent()).toBe("Installed, but the plugins still find /opt/n first. Remove it, then try again.");
    await page.evaluate(() => (window as any).__fake.set("backend", { ...(window as any).__scenario.backend, engine_cli_install: { compatible: true } }));
    await dialog(page).getByRole("button", { name: "Install" }).click();
    await expect.poll(() => dialog(page).locator(".app-modal-title").textContent()).toBe("Engine Integration");
    expect(await dialog(page).getByLabel("Engine and version").inputValue()).toBe("unreal-5.4");
    await context.close();
  });
});

describe("installer", () => {
  it("plans with the project's defaults, summarises the plan, installs, then only Close remains and the fields are locked", async () => {
    const { page, context, errors } = await open({});
    await button(page).click();
    const d = dialog(page);
    await expect.poll(() => d.locator(".engine-plan").textContent()).toBe("Will check out 3 files, add 1 file and mark 2 files for delete.");
    expect(await d.getByLabel("Plugin folder").inputValue()).toBe("/work/game/Moon/Plugins/NorvaneIntegration");
    expect(await d.getByLabel("Project").count()).toBe(0);
    expect(await backendCalls(page, "engine_plan")).toEqual([{ workspace: "/work/game", choice: "unreal-5.4", targetDir: "/work/game/Moon/Plugins/NorvaneIntegration" }]);
    expect(await d.locator(".engine-notes li").count()).toBe(3);

    await d.getByRole("button", { name: "Install" }).click();
    await expect.poll(() => d.locator(".engine-result").textContent()).toContain("Installed.");
    expect(await d.locator(".app-modal-footer button").allTextContents()).toEqual(["Close"]);
    for (const control of [d.getByLabel("Engine and version"), d.getByLabel("Plugin folder"), d.getByRole("button", { name: "Browse…" })]) {
      expect(await control.isDisabled()).toBe(true);
    }
    expect(await backendCalls(page, "engine_install")).toEqual([{ workspace: "/work/game", choice: "unreal-5.4", targetDir: "/work/game/Moon/Plugins/NorvaneIntegration" }]);
    // The status is read again after the install.
    expect((await backendCalls(page, "engine_status")).length).toBeGreaterThan(1);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("a new project resets a typed folder to its default, in backslashes for a Windows root, with the Unity note", async () => {
    const { page, context } = await open({ engine_status: { state: "available", projects: [moon, kart], choices: CHOICES, bundledRelease: 7 } });
    await button(page).click();
    const d = dialog(page);
    const project = d.getByLabel("Project");
    await project.waitFor();
    expect(await project.locator("option").allTextContents()).toEqual(["Moon (Unreal 5.4)", "Kart (Unity version unknown)"]);
    await d.getByLabel("Plugin folder").fill("/somewhere/else");
    await project.selectOption({ label: "Kart (Unity version unknown)" });
    expect(await d.getByLabel("Plugin folder").inputValue()).toBe("C:\\Games\\Kart\\Packages\\com.velstrom.norvane");
    expect(await d.getByLabel("Engine and version").inputValue()).toBe("unity");
    expect(await d.locator(".engine-notes li").allTextContents()).toEqual([
      "Unity doesn’t load a new package while it’s open: close and reopen the project, or use Assets › Reimport All.",
    ]);
    expect(await d.locator(".engine-reason").first().textContent()).toBe("Detected a Unity project whose engine version Norvane couldn’t read.");
    // No choice: no plan, no install.
    await d.getByLabel("Engine and version").selectOption("");
    expect(await d.getByRole("button", { name: "Install" }).isDisabled()).toBe(true);
    await context.close();
  });

  it.each([
    ["only reverted adds", { revert: 1, blockers: [] }, "Will undo 1 pending add.", false],
    ["an ignored folder", { checkout: 2, ignoredOnly: true, blockers: [] }, "This folder is on the ignore list, so the files are only copied; there is nothing to submit.", false],
    ["nothing", { blockers: [] }, "Nothing to change in Norvane.", false],
  ])("plan of %s: %s", async (_name, plan, text, disabled) => {
    const { page, context } = await open({ engine_plan: plan });
    await button(page).click();
    await expect.poll(() => dialog(page).locator(".engine-plan").textContent()).toBe(text);
    expect(await dialog(page).getByRole("button", { name: "Install" }).isDisabled()).toBe(disabled);
    await context.close();
  });

  it("blockers keep Install disabled; a failed plan shows its text", async () => {
    const { page, context } = await open({ engine_plan: { checkout: 1, blockers: ["Plugins/NorvaneIntegration/x.uplugin is checked out by bob."] } });
    await button(page).click();
    const d = dialog(page);
    await expect.poll(() => d.locator(".engine-blockers p").allTextContents()).toEqual([
      "Plugins/NorvaneIntegration/x.uplugin is checked out by bob.",
      "Nothing will change until that’s resolved.",
    ]);
    expect(await d.getByRole("button", { name: "Install" }).isDisabled()).toBe(true);
    await page.evaluate(() =>
      (window as any).__fake.set("backend", {
        ...(window as any).__scenario.backend,
        engine_plan: { reject: "The folder is outside the workspace." },
      }),
    );
    await d.getByLabel("Plugin folder").fill("/elsewhere");
    await expect.poll(() => d.locator(".engine-error").textContent()).toBe("The folder is outside the workspace.");
    await context.close();
  });
});

describe("installed dialog", () => {
  const installed = {
    state: "installed",
    reason: "This app carries a newer release.",
    projects: [{ ...moon, installed: { dir: "/work/game/Moon/Plugins/Norvane", release: 6, engineVersion: "5.4" } }],
    bundledRelease: 7,
    choices: CHOICES,
  };

  it("shows the facts and removes the plug-in after asking in place", async () => {
    const { page, context } = await open({ engine_status: installed, engine_remove: { ok: true, message: "Removed. None of it had been submitted, so there is nothing to submit." } });
    await button(page).click();
    const d = dialog(page);
    await d.locator(".engine-facts").waitFor();
    expect(await d.locator(".engine-fact").evaluateAll((els) => els.map((e) => [e.querySelector("dt")!.textContent, e.querySelector("dd")!.textContent]))).toEqual([
      ["Engine", "Unreal Engine 5.4"],
      ["Plugin", "Release 6"],
      ["Folder", "/work/game/Moon/Plugins/Norvane"],
      ["This app carries", "Release 7"],
    ]);
    expect(await d.locator(".engine-reason").textContent()).toBe("This app carries a newer release.");
    await d.getByRole("button", { name: "Remove", exact: true }).click();
    expect(await d.locator(".engine-confirm").textContent()).toContain("Remove the plugin?");
    expect(await d.locator(".app-modal-footer button").allTextContents()).toEqual(["Cancel", "Remove plugin"]);
    await d.getByRole("button", { name: "Remove plugin" }).click();
    await expect.poll(() => d.locator(".engine-result").textContent()).toBe("Removed. None of it had been submitted, so there is nothing to submit.");
    expect(await d.locator(".app-modal-footer button").allTextContents()).toEqual(["Close"]);
    expect(await backendCalls(page, "engine_remove")).toEqual([{ workspace: "/work/game", targetDir: "/work/game/Moon/Plugins/Norvane" }]);
    await context.close();
  });

  it("a failed removal shows its text and keeps Remove", async () => {
    const { page, context } = await open({ engine_status: installed, engine_remove: { reject: "/work/game/Moon/Plugins/Norvane doesn't hold a Norvane plugin." } });
    await button(page).click();
    const d = dialog(page);
    await d.getByRole("button", { name: "Remove", exact: true }).click();
    await d.getByRole("button", { name: "Remove plugin" }).click();
    await expect.poll(() => d.locator(".engine-error").textContent()).toBe("/work/game/Moon/Plugins/Norvane doesn't hold a Norvane plugin.");
    expect(await d.locator(".app-modal-footer button").allTextContents()).toEqual(["Remove", "Close"]);
    await context.close();
  });
});

describe("keyboard in an engine dialog", () => {
  it.each([
    ["installer", {}],
    ["installed plug-in", { engine_status: { state: "installed", reason: null, projects: [{ ...moon, installed: { dir: "/work/game/Moon/Plugins/NorvaneIntegration", release: 7, engineVersion: "5.4" } }], bundledRelease: 7, choices: CHOICES } }],
    ["command-line check", { engine_cli_status: { found: null, compatible: false, installDir: "/home/ada/.local/bin", shadowedBy: null } }],
  ])("%s: Tab never reaches the panels or the menu bar behind it", async (_name, backend) => {
    const { page, context, errors } = await open(backend);
    await button(page).click();
    await dialog(page).waitFor();
    const places = new Set<string>();
    for (let i = 0; i < 20; i++) {
      await page.keyboard.press("Tab");
      places.add(
        await page.evaluate(() => {
          const el = document.activeElement as HTMLElement | null;
          if (!el || el === document.body) return "nothing";
          return el.closest("[role=dialog]") ? "dialog" : `behind: ${el.getAttribute("aria-label") ?? el.textContent?.trim()}`;
        }),
      );
    }
    places.delete("nothing");
    expect([...places]).toEqual(["dialog"]);
    await page.keyboard.press("Escape");
    await expect.poll(() => dialog(page).count()).toBe(0);
    // The panel takes the keyboard again once the dialog is gone.
    expect(await page.evaluate(() => document.getElementById("root")?.hasAttribute("inert"))).toBe(false);
    expect(errors).toEqual([]);
    await context.close();
  });
});
