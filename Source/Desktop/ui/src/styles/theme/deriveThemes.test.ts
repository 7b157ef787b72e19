import { describe, expect, it } from "vitest";
import { parseHex } from "./colour";
import { greyPosition, themesCss } from "./deriveThemes";
import { applyChain } from "./filters";
import { ICON_TINTS } from "./palette";

// Reads the generated style sheet back: each theme's variables, the base block first, references resolved.
const css = themesCss();
function resolved(theme: string): Map<string, string> {
  const blocks = [...css.matchAll(/([^{}]+)\{([^}]*)\}/g)].map(([, sel, body]) => ({
    sel: sel.trim().split("\n").pop()!.trim(),
    vars: [...body.matchAll(/(--[\w-]+):\s*([^;]+);/g)].map(([, k, v]) => [k, v.trim()] as const),
  }));
  const vars = new Map<string, string>();
  for (const b of blocks) if (b.sel === ":root" || b.sel === `:root[data-theme="${theme}"]`) for (const [k, v] of b.vars) vars.set(k, v);
  const value = (name: string, depth = 0): string => {
    const v = vars.get(name) ?? "";
    const ref = /^var\((--[\w-]+)\)$/.exec(v);
    return ref && depth < 10 ? value(ref[1], depth + 1) : v;
  };
  return new Map([...vars.keys()].map((k) => [k, value(k)]));
}

const TABLE: Record<string, [string, string, string, string]> = {
  "--bg-app": ["#1a1a1a", "#fbfbfb", "#1f2223", "#1b1c2a"],
  "--bg-panel": ["#303030", "#ececec", "#282828", "#24273a"],
  "--bg-panel-inner": ["#2a2a2a", "#f0f0f0", "#262627", "#212436"],
  "--bg-toolbar": ["#333333", "#e9e9e9", "#2b2b2a", "#272a3d"],
  "--text-primary": ["#ececec", "#262626", "#ebdbb2", "#cad3f5"],
  "--text-muted": ["#999999", "#6b6b6b", "#a89984", "#939ab7"],
  "--outline": ["#5a5a5a", "#b4b4b4", "#5a524c", "#5b6078"],
  "--bg-selected": ["#5680c2", "#2b84e0", "#d65d0e", "#8aadf4"],
  "--status-orange": ["#e2a54e", "#c97a0a", "#fabd2f", "#eed49f"],
  "--status-red": ["#e05252", "#d9443c", "#fb4934", "#ed8796"],
  "--status-green": ["#4fc35a", "#1f7031", "#adab4c", "#b3dead"],
  "--status-pale-green": ["#b7e0ae", "#05250c", "#d4ce8d", "#cbe3d8"],
  "--status-blue": ["#6fa8dc", "#2f7fc4", "#83a598", "#7dc4e4"],
  "--status-grey": ["#b9b9b9", "#4b4b4b", "#c2b396", "#a8b0cf"],
};
const THEMES = ["default", "light", "gruvbox", "catppuccin"] as const;

const near = (got: string, want: string) => parseHex(got).every((c, i) => Math.abs(c - parseHex(want)[i]) <= 1);

describe("theme colours", () => {
  it.each(THEMES.flatMap((t, i) => Object.entries(TABLE).map(([name, row]) => [t, name, row[i]] as const)))(
    "%s %s resolves to %s",
    (theme, name, want) => {
      const got = resolved(theme).get(name)!;
      expect(got, `${name} in ${theme}`).toMatch(/^#[0-9a-f]{6}$/);
      expect(near(got, want), `${name} in ${theme}: ${got}`).toBe(true);
    },
  );

  it("the base declares no anchors or families; every other theme's anchors are exact", () => {
    const base = resolved("none");
    expect([...base.keys()].some((k) => k.startsWith("--ramp-") || k.startsWith("--fam-"))).toBe(false);
    for (const theme of ["light", "gruvbox", "catppuccin"]) {
      const v = resolved(theme);
      for (const a of ["14", "30", "55", "5a", "99", "ec", "ff"]) expect(v.get(`--g-${a}`)).toBe(v.get(`--ramp-${a}`));
    }
  });

  it.each<[string, string, string, number]>([
    ["19", "14", "30", 18.8],
    ["40", "30", "55", 44.4],
    ["57", "55", "5a", 40.1],
    ["f0", "ec", "ff", 21.2],
    ["25", "14", "30", 62.1],
    ["54", "30", "55", 97.4],
    ["9a", "99", "ec", 1.3],
  ])("grey step %s lies between %s and %s at %s%%", (step, low, high, share) => {
    expect(greyPosition(step)).toEqual([low, high, share]);
  });

  it("light-theme hover darkens, and selected rows use the fixed light blues", () => {
    const light = resolved("light");
    expect(light.get("--bg-hover")).toBe("rgba(0, 0, 0, 0.08)");
    expect(resolved("default").get("--bg-hover")).toBe("rgba(255, 255, 255, 0.08)");
    expect(light.get("--bg-selected-row")).toBe("#d4e6fb");
    expect(light.get("--bg-selected-row-hover")).toBe("#c2dbf9");
  });

  it("every icon tint chain renders its colour from a black drawing", () => {
    THEMES.forEach((theme, i) => {
      const v = resolved(theme);
      for (const tint of ICON_TINTS) {
        const want = tint.colours[i];
        for (const name of tint.names) {
          const chain = v.get(name)!;
          if (want === null) expect(chain).toBe("none");
          else if (want === "#ffffff") expect(chain).toBe("brightness(0) invert(1)");
          else {
            const m = /invert\((\d+)%\) sepia\((\d+)%\) saturate\((\d+)%\) hue-rotate\(([\d.]+)deg\) brightness\((\d+)%\) contrast\((\d+)%\)/.exec(chain)!;
            const rgb = applyChain([+m[1], +m[2], +m[3], +m[4] / 3.6, +m[5], +m[6]]).map(Math.round);
            rgb.forEach((c, k) => expect(Math.abs(c - parseHex(want)[k]), `${name} in ${theme}`).toBeLessThanOrEqual(3));
          }
        }
      }
    });
  });
});
