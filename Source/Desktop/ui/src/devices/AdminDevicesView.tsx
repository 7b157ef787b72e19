// The devices panel as the administration page's devices category shows it, filtered by that page's search.
import type { AdminDevicesProps } from "../admin/adminDevices";
import { DevicesPanel } from "./DevicesPanel";

export function AdminDevicesView({ filter, onChanged }: AdminDevicesProps) {
  return <DevicesPanel variant="admin" initialFilter={filter} onChanged={onChanged} />;
}
