// The Repository panel's entry in the panel registry.
import { registerPanel } from "../layout/panelRegistry";
import "../styles/fileTree.css";
import { ListChangesButton } from "./ListChangesButton";
import { RepositoryPanel } from "./RepositoryPanel";

registerPanel("repo", { view: RepositoryPanel, headerMenus: ListChangesButton });
