// Derives the page's colour variables for every theme and writes them as plain CSS, so every web view
// shows the same values (no run-time colour mixing).
import { greyLightness, mixOklab, translucent } from "./colour";
import { solveFilter } from "./filters";
import { ACCENTS, ANCHORS, GREY_STEPS, ICON_TINTS, THEME_NAMES, THEME_SOURCES, type ThemeName } from "./palette";

export type Vars = [string, string][];

const baseGrey = (step: string) => `#${step}${step}${step}`;

// Where a grey step lies between its two anchors: [low anchor, high anchor, share of the high one].
export function greyPosition(step: string): [string, string, number] {
  const v = parseInt(step, 16);
  const byte = (a: string) => parseInt(a, 16);
  const low = [...ANCHORS].reverse().find((a) => byte(a) <= v)!;
  const high = ANCHORS.find((a) => byte(a) >= v)!;
  if (low === high) return [low, high, 100];
  const [l, lo, hi] = [greyLightness(v), greyLightness(byte(low)), greyLightness(byte(high))];
  return [low, high, Math.round((1000 * (l - lo)) / (hi - lo)) / 10];
}

export function themeGreys(theme: ThemeName | "default"): Record<string, string> {
  const out: Record<string, string> = {};
  for (const step of GREY_STEPS) {
    if (theme === "default") out[step] = baseGrey(step);
    else {
      const ramp = THEME_SOURCES[theme].ramp;
      const [low, high, t] = greyPosition(step);
      out[step] = ANCHORS.includes(step) ? ramp[step] : mixOklab(ramp[high], t, ramp[low]);
    }
  }
  return out;
}

export function themeAccents(theme: ThemeName | "default", greys: Record<string, string>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [base, family, partner, share] of ACCENTS) {
    if (theme === "default") {
      out[base] = `#${base}`;
      continue;
    }
    const colour = THEME_SOURCES[theme].fam[family];
    if (partner === null) out[base] = colour;
    else {
      const other = partner === "black" ? "#000000" : partner === "white" ? "#ffffff" : greys[partner];
      out[base] = mixOklab(colour, share, other);
    }
  }
  return out;
}

const arrow = (colour: string) =>
  `url("data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' width='8' height='5' viewBox='0 0 8 5'%3E%3Cpath d='M0 0h8L4 5z' fill='%23${colour.slice(1)}'/%3E%3C/svg%3E")`;

// Variables whose value is the same reference in every theme.
const SEMANTIC: Vars = [
  ["--bg-app", "var(--g-1a)"],
  ["--bg-gutter", "var(--g-14)"],
  ["--bg-panel", "var(--g-30)"],
  ["--bg-panel-header", "var(--g-38)"],
  ["--bg-panel-inner", "var(--g-2a)"],
  ["--bg-toolbar", "var(--g-33)"],
  ["--bg-input", "var(--g-22)"],
  ["--bg-selected", "var(--c-5680c2)"],
  ["--bg-menu", "var(--bg-gutter)"],
  ["--bg-menu-hover", "var(--g-2e)"],
  ["--menu-separator", "var(--g-33)"],
  ["--menu-hint", "var(--g-57)"],
  ["--bg-ribbon-off", "var(--g-3a)"],
  ["--bg-ribbon-on", "var(--g-9a)"],
  ["--outline", "var(--g-5a)"],
  ["--outline-hover", "var(--g-ff)"],
  ["--outline-subtle", "var(--g-45)"],
  ["--text-primary", "var(--g-ec)"],
  ["--text-muted", "var(--g-99)"],
  ["--text-disabled", "var(--g-66)"],
  ["--text-shadow", "0 1px 0 rgba(0, 0, 0, 0.6)"],
  ["--status-orange", "var(--c-e2a54e)"],
  ["--status-pale-green", "var(--c-b7e0ae)"],
  ["--status-red", "var(--c-e05252)"],
  ["--status-green", "var(--c-4fc35a)"],
  ["--status-grey", "var(--g-b9)"],
  ["--status-blue", "var(--c-6fa8dc)"],
  ["--font-ui", '-apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, Helvetica, Arial, sans-serif'],
  ["--font-mono", 'ui-monospace, "Cascadia Code", "Consolas", monospace'],
  ["--radius-sm", "5px"],
  ["--radius-md", "8px"],
  ["--menu-bar-height", "32px"],
  ["--menu-bar-tabs-offset-y", "2px"],
  ["--panel-header-height", "28px"],
  ["--gutter-size", "3px"],
  ["--tab-height", "32px"],
  ["--toolbar-height", "58px"],
  ["--transition", "0.12s ease"],
];

// Variables that mix the theme's own colours with transparent, written per theme.
function translucents(greys: Record<string, string>, accents: Record<string, string>): Vars {
  return [
    ["--bg-hover", translucent(greys.ff, 8)],
    ["--bg-hover-strong", translucent(greys.ff, 14)],
    ["--bg-selected-row", translucent(accents["5680c2"], 32)],
    ["--bg-selected-row-hover", translucent(accents["5680c2"], 48)],
    ["--bg-row-alt", translucent(greys.ff, 2.5)],
    ["--shadow-panel", `0 1px 3px rgba(0, 0, 0, 0.35), inset 0 1px 0 ${translucent(greys.ff, 4)}`],
  ];
}

const LIGHT_OVERRIDES: Vars = [
  ["--text-primary", "#262626"],
  ["--text-shadow", "0 1px 0 rgba(255, 255, 255, 0.8)"],
  ["--shadow-panel", "0 1px 2px rgba(0, 0, 0, 0.12)"],
  ["--menu-hint", "#8c8c8c"],
  ["--bg-selected-row", "#d4e6fb"],
  ["--bg-selected-row-hover", "#c2dbf9"],
  ["--bg-ribbon-on", "#2b84e0"],
  ["--select-arrow-cc", arrow("#3a3a3a")],
  ["--select-arrow-99", arrow("#6b6b6b")],
];

const themeIndex = (theme: ThemeName | "default") => (theme === "default" ? 0 : THEME_NAMES.indexOf(theme) + 1);

const filterCache = new Map<string, string>();
function filterFor(colour: string): string {
  let chain = filterCache.get(colour);
  if (!chain) {
    chain = colour === "#ffffff" ? "brightness(0) invert(1)" : solveFilter(colour).chain;
    filterCache.set(colour, chain);
  }
  return chain;
}

function iconFilters(theme: ThemeName | "default"): Vars {
  const out: Vars = [];
  for (const tint of ICON_TINTS) {
    const colour = tint.colours[themeIndex(theme)];
    for (const name of tint.names) out.push([name, colour === null ? "none" : filterFor(colour)]);
  }
  return out;
}

// The variables one theme declares (the base declares every variable; the others what they change).
export function themeVars(theme: ThemeName | "default"): Vars {
  const greys = themeGreys(theme);
  const accents = themeAccents(theme, greys);
  const vars: Vars = [];
  if (theme !== "default") {
    const src = THEME_SOURCES[theme];
    for (const a of ANCHORS) vars.push([`--ramp-${a}`, src.ramp[a]]);
    for (const [f, v] of Object.entries(src.fam)) vars.push([`--fam-${f}`, v]);
  }
  for (const step of GREY_STEPS) vars.push([`--g-${step}`, greys[step]]);
  for (const [base] of ACCENTS) vars.push([`--c-${base}`, accents[base]]);
  vars.push(["--on-accent", theme === "default" ? "#ffffff" : THEME_SOURCES[theme].onAccent]);
  vars.push(["--on-bright", theme === "default" ? "#161009" : THEME_SOURCES[theme].onBright]);
  vars.push(...translucents(greys, accents));
  vars.push(...iconFilters(theme));
  if (theme === "default") {
    vars.push(...SEMANTIC, ["--select-arrow-cc", arrow("#cccccc")], ["--select-arrow-99", arrow("#999999")]);
  }
  if (theme === "light") vars.push(...LIGHT_OVERRIDES);
  return vars;
}

const block = (selector: string, vars: Vars) => `${selector} {\n${vars.map(([k, v]) => `  ${k}: ${v};`).join("\n")}\n}\n`;

export function themesCss(): string {
  let css = "/* Generated at build time from the theme palette; every value is plain. */\n";
  css += block(":root", themeVars("default"));
  for (const theme of THEME_NAMES) css += block(`:root[data-theme="${theme}"]`, themeVars(theme));
  return css;
}
