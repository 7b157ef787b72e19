// The devices category shows the devices panel in its administration variant; that panel's module
// registers its view here, so this folder does not depend on it.
import type { ComponentType } from "react";

export interface AdminDevicesProps {
  filter: string;
  // Called after each change, so the side bar's device count follows.
  onChanged?(): void;
}

let view: ComponentType<AdminDevicesProps> | null = null;

export function registerAdminDevicesView(next: ComponentType<AdminDevicesProps>): void {
  view = next;
}

export function adminDevicesView(): ComponentType<AdminDevicesProps> | null {
  return view;
}
