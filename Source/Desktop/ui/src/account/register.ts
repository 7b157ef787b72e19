import { registerDialog } from "../app/dialogs";
import { AccountDialog } from "./AccountDialog";

registerDialog("account", AccountDialog);
