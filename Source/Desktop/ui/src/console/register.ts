import { registerPanel } from "../layout/panelRegistry";
import { ConsolePanel } from "./ConsolePanel";

registerPanel("console", { view: ConsolePanel });
