// The page's own settings, stored together under one key, and the theme they choose.
import { readStored } from "./storage";

export const SETTINGS_KEY = "nrv-settings-v2";

export const THEMES = [
  { value: "default", label: "Default" },
  { value: "light", label: "Light" },
  { value: "gruvbox", label: "Gruvbox" },
  { value: "catppuccin", label: "Catppuccin" },
] as const;

export interface PageSettings {
  appTheme: string;
  showServerNames: boolean;
  showMemberTimezones: boolean;
  warningsEnabled: boolean;
  listChangesHint: boolean;
  [key: string]: unknown;
}

export const DEFAULT_SETTINGS: PageSettings = {
  appTheme: "default",
  showServerNames: true,
  showMemberTimezones: false,
  warningsEnabled: true,
  listChangesHint: true,
};

// Stored keys laid over the defaults; unknown keys are kept, unreadable text gives the defaults.
export function parseSettings(text: string | null): PageSettings {
  if (text === null) return { ...DEFAULT_SETTINGS };
  try {
    const parsed: unknown = JSON.parse(text);
    if (typeof parsed === "object" && parsed !== null && !Array.isArray(parsed)) return { ...DEFAULT_SETTINGS, ...parsed };
  } catch {
    // defaults
  }
  return { ...DEFAULT_SETTINGS };
}

export function themeToApply(value: unknown): string {
  return THEMES.some((t) => t.value === value) ? (value as string) : "default";
}

export function applyTheme(value: unknown): void {
  document.documentElement.dataset.theme = themeToApply(value);
}

// Runs before the page is first rendered, so the first frame has the user's colours.
export function applyStoredTheme(): void {
  applyTheme(parseSettings(readStored(SETTINGS_KEY)).appTheme);
}
