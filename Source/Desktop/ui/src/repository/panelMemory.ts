// The repository panel's tab and trees per workspace, for the life of the page.
import type { BrowserState, Tab } from "./treeBuild";

export interface Browsers {
  repo?: BrowserState;
  workspace?: BrowserState;
}

export interface PanelMemory {
  tab: Tab;
  browsers: Browsers;
}

const memory = new Map<string, PanelMemory>();

export function rememberPanel(root: string, value: PanelMemory): void {
  memory.set(root, value);
}

export function recallPanel(root: string | null): PanelMemory | undefined {
  return root === null ? undefined : memory.get(root);
}
