// @vitest-environment node
// The plan summary, the default plug-in folder, labels and the installed plug-in's facts.
import { describe, expect, it } from "vitest";
import { buttonLabel, defaultFolder, installedFacts, planSummary, projectLabel } from "./engineRules";

describe("plan summary", () => {
  it.each([
    [{ checkout: 3, add: 1, delete: 2 }, "Will check out 3 files, add 1 file and mark 2 files for delete."],
    [{ revert: 1 }, "Will undo 1 pending add."],
    [{ revert: 2 }, "Will undo 2 pending adds."],
    [{ add: 12 }, "Will add 12 files."],
    [{ checkout: 1, revert: 4 }, "Will check out 1 file and undo 4 pending adds."],
    [{ checkout: 0, add: 0, delete: 0, revert: 0 }, "Nothing to change in Norvane."],
    [{}, "Nothing to change in Norvane."],
  ])("%j", (plan, text) => {
    expect(planSummary(plan)).toBe(text);
  });
});

describe("default folder", () => {
  const unreal = { engine: "unreal", root: "/work/Game/", name: "Game" };
  it.each([
    ["an Unreal project", unreal, undefined, "/work/Game/Plugins/NorvaneIntegration"],
    ["a Unity project", { engine: "unity", root: "/work/Kart" }, "unity", "/work/Kart/Packages/com.velstrom.norvane"],
    ["a root in backslashes", { engine: "unreal", root: "C:\\Games\\Moon\\" }, "unreal", "C:\\Games\\Moon\\Plugins\\NorvaneIntegration"],
    ["a root of both kinds uses slashes", { engine: "unreal", root: "C:\\Games/Moon" }, "unreal", "C:\\Games/Moon/Plugins/NorvaneIntegration"],
    ["the installed plug-in's folder", { ...unreal, installed: { dir: "/work/Game/Plugins/Norvane", release: 3 } }, "unreal", "/work/Game/Plugins/Norvane"],
    ["another engine than the installed one", { ...unreal, installed: { dir: "/work/Game/Plugins/Norvane" } }, "unity", "/work/Game/Packages/com.velstrom.norvane"],
    ["no project", undefined, "unreal", ""],
  ])("%s", (_name, project, engine, folder) => {
    expect(defaultFolder(project, engine)).toBe(folder);
  });
});

describe("labels and facts", () => {
  it.each([
    ["none", "Engine Integration"],
    ["available", "Engine Integration Available"],
    ["installed", "Engine Integration Installed"],
    ["outdated", "Engine Integration Outdated"],
    ["strange", "Engine Integration"],
    [undefined, "Engine Integration"],
  ])("state %s: %s", (state, label) => {
    expect(buttonLabel(state)).toBe(label);
  });

  it("names projects with their engine and version", () => {
    expect(projectLabel({ name: "Moon", engine: "unreal", version: "5.4" })).toBe("Moon (Unreal 5.4)");
    expect(projectLabel({ name: "Kart", engine: "unity", version: null })).toBe("Kart (Unity version unknown)");
  });

  it("lists the installed plug-in's facts", () => {
    const status = {
      bundledRelease: 7,
      projects: [
        { engine: "unreal", name: "Plain", version: "5.3" },
        { engine: "unreal", name: "Moon", version: "5.4", installed: { dir: "/g/Plugins/N", release: 6, engineVersion: "5.4" } },
      ],
    };
    expect(installedFacts(status)).toEqual([
      ["Engine", "Unreal Engine 5.4"],
      ["Plugin", "Release 6"],
      ["Folder", "/g/Plugins/N"],
      ["This app carries", "Release 7"],
    ]);
    expect(installedFacts({ projects: [{ engine: "unity", version: "2022.3" }] })[0]).toEqual(["Engine", "Unity 2022.3"]);
  });
});
