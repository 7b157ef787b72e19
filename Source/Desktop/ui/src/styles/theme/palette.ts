// The themes' source values: grey steps and their anchors, each theme's anchors and colour families,
// the accent-derived colours, and the icon tint colours.
export const THEME_NAMES = ["light", "gruvbox", "catppuccin"] as const;
export type ThemeName = (typeof THEME_NAMES)[number];

export const GREY_STEPS = (
  "14 19 1a 1d 22 25 26 28 2a 2b 2c 2d 2e 2f 30 33 38 3a 3b 3c 3d 3e 40 44 45 46 4a 54 55 57 5a 5f 66 6f 76 77 8a 8f " +
  "99 9a a8 aa b9 cc cf dc dd e0 e3 e6 e8 ec ee f0 ff"
).split(" ");

export const ANCHORS = ["14", "30", "55", "5a", "99", "ec", "ff"];

export const FAMILIES = ["accent", "red", "green", "amber", "coral", "maroon", "blue", "teal"] as const;
export type Family = (typeof FAMILIES)[number];

export interface ThemeSource {
  ramp: Record<string, string>;
  fam: Record<Family, string>;
  onAccent: string;
  onBright: string;
}

export const THEME_SOURCES: Record<ThemeName, ThemeSource> = {
  light: {
    ramp: { "14": "#ffffff", "30": "#ececec", "55": "#c8c8c8", "5a": "#b4b4b4", "99": "#6b6b6b", ec: "#1f1f1f", ff: "#000000" },
    fam: { accent: "#2b84e0", red: "#d9443c", green: "#2f9e48", amber: "#c97a0a", coral: "#ec6a3c", maroon: "#a63a52", blue: "#2f7fc4", teal: "#1a9bb8" },
    onAccent: "#ffffff",
    onBright: "#1a1a1a",
  },
  gruvbox: {
    ramp: { "14": "#1d2021", "30": "#282828", "55": "#504945", "5a": "#5a524c", "99": "#a89984", ec: "#ebdbb2", ff: "#fbf1c7" },
    fam: { accent: "#d65d0e", red: "#fb4934", green: "#98971a", amber: "#fabd2f", coral: "#fe8019", maroon: "#b16286", blue: "#83a598", teal: "#8ec07c" },
    onAccent: "#fbf1c7",
    onBright: "#1d2021",
  },
  catppuccin: {
    ramp: { "14": "#181926", "30": "#24273a", "55": "#494d64", "5a": "#5b6078", "99": "#939ab7", ec: "#cad3f5", ff: "#e2e8ff" },
    fam: { accent: "#8aadf4", red: "#ed8796", green: "#a6da95", amber: "#eed49f", coral: "#f5a97f", maroon: "#ee99a0", blue: "#7dc4e4", teal: "#8bd5ca" },
    onAccent: "#181926",
    onBright: "#181926",
  },
};

// Accent-derived colours: [base value, family, partner (a grey step, "black", "white" or none), family share].
export const ACCENTS: [string, Family, string | null, number][] = [
  ["5680c2", "accent", null, 100],
  ["1f2329", "accent", "14", 15],
  ["27405f", "accent", "14", 44],
  ["2f4f75", "accent", "14", 57],
  ["36588c", "accent", "14", 67],
  ["3a4458", "accent", "30", 27],
  ["4a5a78", "accent", "30", 53],
  ["4d6a96", "accent", "30", 73],
  ["4772b3", "accent", "black", 89],
  ["4a7ac0", "accent", "black", 96],
  ["4a7cc4", "accent", "black", 98],
  ["4e74b0", "accent", "black", 90],
  ["5282c6", "accent", "white", 99],
  ["578ad3", "accent", "white", 93],
  ["6f9ee8", "accent", "ff", 78],
  ["7aa0dc", "accent", "ff", 75],
  ["8fb4ef", "accent", "ff", 60],
  ["a9c2ea", "accent", "ff", 48],
  ["e05252", "red", null, 100],
  ["4a2020", "red", "14", 27],
  ["5c2929", "red", "14", 37],
  ["5a4444", "red", "30", 28],
  ["d05a5a", "red", "black", 93],
  ["e08080", "red", "ec", 74],
  ["e08a8a", "red", "ec", 68],
  ["ef9a9a", "red", "ec", 55],
  ["f0c8c8", "red", "ec", 25],
  ["ef8b8b", "red", "ff", 69],
  ["ffb0b0", "red", "ff", 46],
  ["2ea043", "green", null, 100],
  ["4fc35a", "green", "ff", 78],
  ["b7e0ae", "green", "ff", 38],
  ["e2a54e", "amber", null, 100],
  ["ff7a5a", "coral", null, 100],
  ["4a3038", "maroon", "30", 25],
  ["6a3c48", "maroon", "30", 59],
  ["e6a9b6", "maroon", "ff", 38],
  ["6fa8dc", "blue", null, 100],
];

// Icon tints: the colour each role renders in the default theme and in the three others.
export const ICON_TINTS: { names: string[]; colours: [string | null, string, string, string] }[] = [
  { names: ["--icon-filter"], colours: [null, "#5d6268", "#e4d4ad", "#c2d1ee"] },
  { names: ["--icon-bright-filter"], colours: ["#ffffff", "#5d6268", "#fbcf9a", "#e3e8ff"] },
  { names: ["--on-accent-filter"], colours: ["#ffffff", "#ffffff", "#fbcf9a", "#181926"] },
  { names: ["--icon-muted-filter"], colours: ["#a1a1a1", "#636363", "#af9f8a", "#99a1bf"] },
  { names: ["--folder-repo-filter", "--icon-repo-filter"], colours: ["#639be9", "#0d9ab8", "#83a598", "#7bc3e3"] },
  { names: ["--folder-workspace-filter", "--icon-workspace-filter"], colours: ["#daaf6b", "#4b98e7", "#f9bc2e", "#ebd496"] },
  { names: ["--icon-revision-filter"], colours: ["#639be9", "#0d9ab8", "#83a598", "#7bc3e3"] },
  { names: ["--icon-history-filter"], colours: ["#48c7e9", "#0d9ab8", "#8fc07d", "#8bd2c8"] },
  { names: ["--icon-organization-filter"], colours: ["#498f66", "#2a9b41", "#989616", "#a7d994"] },
  { names: ["--icon-maroon-filter"], colours: ["#a13133", "#a53852", "#b26387", "#e883ac"] },
  { names: ["--icon-danger-filter"], colours: ["#ffad97", "#451211", "#ffaa83", "#e8bbe8"] },
  { names: ["--icon-danger-dim-filter"], colours: ["#ff979a", "#80382b", "#fa9374", "#dcadc4"] },
];
