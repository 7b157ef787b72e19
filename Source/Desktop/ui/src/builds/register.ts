import { registerPanel } from "../layout/panelRegistry";
import "../styles/builds.css";
import { BuildsPanel } from "./BuildsPanel";

registerPanel("builds", { view: BuildsPanel });
