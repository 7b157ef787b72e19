import { registerPanel } from "../layout/panelRegistry";
import { MembersPanel } from "./MembersPanel";
import "../styles/members.css";

registerPanel("members", { view: MembersPanel });
