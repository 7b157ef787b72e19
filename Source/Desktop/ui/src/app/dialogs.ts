// The dialogs the menu bar opens, by id. Views of dialogs register here; an id without a view shows nothing.
import type { ComponentType } from "react";

export type DialogId = "connections" | "account" | "settings" | "help";

export interface DialogProps {
  onClose(): void;
  onResetWindows(): void;
  onSwitchPage(page: string): void;
}

const registry = new Map<DialogId, ComponentType<DialogProps>>();

export function registerDialog(id: DialogId, view: ComponentType<DialogProps>): void {
  registry.set(id, view);
}

export function dialogView(id: DialogId): ComponentType<DialogProps> | undefined {
  return registry.get(id);
}
