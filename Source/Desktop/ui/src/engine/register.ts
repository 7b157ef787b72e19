import { registerHeaderItem } from "../layout/panelRegistry";
import { EngineButton } from "./EngineButton";
import "../styles/engine.css";

registerHeaderItem("repo", EngineButton);
