import { registerPanel } from "../layout/panelRegistry";
import { HistoryHeaderMenus, HistoryPanel } from "./HistoryPanel";

registerPanel("history", { view: HistoryPanel, headerMenus: HistoryHeaderMenus });
