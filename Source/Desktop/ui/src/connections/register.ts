import { registerDialog } from "../app/dialogs";
import { ConnectionsDialog } from "./ConnectionsDialog";

registerDialog("connections", ConnectionsDialog);
