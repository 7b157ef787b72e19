import { describe, expect, it } from "vitest";
import { applyTheme, DEFAULT_SETTINGS, parseSettings, themeToApply } from "./settings";

describe("parseSettings", () => {
  it.each<[string | null, object]>([
    [null, DEFAULT_SETTINGS],
    ["not json", DEFAULT_SETTINGS],
    ["[1,2]", DEFAULT_SETTINGS],
    ['{"appTheme":"light","showServerNames":false,"extra":7}', { ...DEFAULT_SETTINGS, appTheme: "light", showServerNames: false, extra: 7 }],
    ['{"appTheme":"gruvbox","warningsEnabled":false}', { ...DEFAULT_SETTINGS, appTheme: "gruvbox", warningsEnabled: false, listChangesHint: true }],
  ])("%s", (text, want) => expect(parseSettings(text)).toEqual(want));
});

describe("themes", () => {
  it.each([
    ["light", "light"],
    ["catppuccin", "catppuccin"],
    ["solarized", "default"],
    [undefined, "default"],
  ])("%s applies %s", (value, applied) => {
    expect(themeToApply(value)).toBe(applied);
    applyTheme(value);
    expect(document.documentElement.dataset.theme).toBe(applied);
  });
});
