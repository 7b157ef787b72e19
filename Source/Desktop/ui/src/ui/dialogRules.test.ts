import { describe, expect, it } from "vitest";
import { choiceButtonClasses } from "./ChoiceDialog";
import { folderOf, proposedSavePath } from "./saveFileWithMemory";
import { tooltipPlacement } from "./tooltipPlacement";

const opt = (o: { primary?: boolean; danger?: boolean } = {}) => ({ label: "x", action: () => {}, ...o });

describe("choice buttons", () => {
  it.each([
    ["one option", [opt()], ["nrv-btn nrv-btn--primary"]],
    ["two unmarked", [opt(), opt()], ["nrv-btn nrv-btn--neutral", "nrv-btn nrv-btn--neutral"]],
    ["marks kept", [opt({ danger: true }), opt()], ["nrv-btn nrv-btn--danger", "nrv-btn"]],
  ])("%s", (_n, options, classes) => expect(choiceButtonClasses(options)).toEqual(classes));
});

describe("tooltip placement", () => {
  it.each([
    [790, 100, 800, 600, { left: 428, top: 118 }],
    [0, 100, 800, 600, { left: 12, top: 118 }],
    [100, 550, 800, 600, { left: 112, top: 460 }],
    [10, 10, 300, 600, { left: 8, top: 28 }],
  ])("pointer %s,%s in %sx%s", (x, y, w, h, want) => expect(tooltipPlacement(x, y, w, h)).toEqual(want));
});

describe("save folders", () => {
  it.each<[string | null, string, string]>([
    [null, "studio.nrvbak", "studio.nrvbak"],
    ["C:\\Users\\ada\\Backups\\", "b.nrvbak", "C:\\Users\\ada\\Backups\\b.nrvbak"],
    ["/home/ada/backups//", "b.nrvbak", "/home/ada/backups/b.nrvbak"],
  ])("stored %s proposes %s", (folder, name, want) => expect(proposedSavePath(folder, name)).toBe(want));
  it.each<[string, string | null]>([
    ["C:\\Users\\ada\\b.nrvbak", "C:\\Users\\ada"],
    ["/home/ada/b.nrvbak", "/home/ada"],
    ["/b.nrvbak", null],
    ["b.nrvbak", null],
  ])("folder of %s", (path, folder) => expect(folderOf(path)).toBe(folder));
});
