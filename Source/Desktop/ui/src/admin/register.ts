import { registerPanel } from "../layout/panelRegistry";
import "../styles/admin.css";
import { AdministrationPanel } from "./AdministrationPanel";

registerPanel("admin", { view: AdministrationPanel });
