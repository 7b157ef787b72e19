import { registerAdminDevicesView } from "../admin/adminDevices";
import { registerPanel } from "../layout/panelRegistry";
import { AdminDevicesView } from "./AdminDevicesView";
import { DevicesPanelView } from "./DevicesPanel";

registerPanel("devices", { view: DevicesPanelView });
registerAdminDevicesView(AdminDevicesView);
