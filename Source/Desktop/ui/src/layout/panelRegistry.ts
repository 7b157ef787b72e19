// Maps panel ids to their views and header menus. The panels' own modules register themselves here;
// a panel that no module registered shows an empty body.
import type { ComponentType } from "react";
import type { PanelId } from "../ui/panels";

export interface PanelEntry {
  view: ComponentType;
  headerMenus?: ComponentType;
}

const registry = new Map<PanelId, PanelEntry>();

export function registerPanel(id: PanelId, entry: PanelEntry): void {
  registry.set(id, entry);
}

export function panelEntry(id: PanelId): PanelEntry | undefined {
  return registry.get(id);
}

// Items that another module adds to a panel's header after its own menus (the repository panel's engine
// button), in the order they were added.
const headerItems = new Map<PanelId, ComponentType[]>();

export function registerHeaderItem(id: PanelId, item: ComponentType): void {
  headerItems.set(id, [...(headerItems.get(id) ?? []), item]);
}

export function panelHeaderItems(id: PanelId): ComponentType[] {
  return headerItems.get(id) ?? [];
}
