import { registerPanel } from "../layout/panelRegistry";
import { DevicesPanelView } from "./DevicesPanel";

registerPanel("devices", { view: DevicesPanelView });
