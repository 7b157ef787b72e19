import { registerPanel } from "../layout/panelRegistry";
import { AvailabilityPanel } from "./AvailabilityPanel";
import "../styles/availability.css";

registerPanel("availability", { view: AvailabilityPanel });
