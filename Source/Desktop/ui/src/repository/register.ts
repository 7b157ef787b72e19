// The Repository panel's entry in the panel registry.
import { registerPanel } from "../layout/panelRegistry";
import "../styles/fileTree.css";
import { RepositoryPanel } from "./RepositoryPanel";

registerPanel("repo", { view: RepositoryPanel });
