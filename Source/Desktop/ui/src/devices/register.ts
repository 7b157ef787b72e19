import { createElement } from "react";
import { registerAdminDevicesView } from "../admin/adminDevices";
import { registerPanel } from "../layout/panelRegistry";
import { DevicesPanel, DevicesPanelView } from "./DevicesPanel";

registerPanel("devices", { view: DevicesPanelView });
// The administration page's devices category is this panel in its administration variant.
registerAdminDevicesView(({ filter }) => createElement(DevicesPanel, { variant: "admin", initialFilter: filter }));
