// A failure that answers after the dialog it was sent from was left: the dialog can no longer tell it, so
// a dismissable error notice does, unless it is already shown page-wide (a lost service connection, a
// server that can't be reached). Once the page has turned elsewhere the notice names where it was sent, so
// it is not read as the shown one's.
import { hostWithoutScheme } from "../connections/handles";
import type { PageError } from "./errors";
import { hasNotice, setNotice } from "./notices";
import { serviceConnectionLost } from "./serviceConnection";
import { speaksForSession } from "./sessionServer";

let told = 0;

// `what` names the action, as in "Changing the password": the notice reads "<what> failed: <message>".
// `elsewhere` names it for a page turned from where it was sent ("The submit in Game"); without it, one
// sent to a server the session has turned from names its host ("Changing the password on studio:7443").
export function tellLateFailure(what: string, reason: unknown, server?: string | null, elsewhere?: string | null): void {
  const error = reason as PageError | null;
  // The lost connection is checked as well as its notice: that is set only once the loss has rendered.
  if (error?.general || hasNotice("daemon") || serviceConnectionLost()) return;
  const action = elsewhere ?? (speaksForSession(server) ? what : `${what} on ${hostWithoutScheme(server)}`);
  told += 1;
  const text = error?.message ? `${action} failed: ${error.message}` : `${action} failed.`;
  setNotice(`late-failure:${told}`, { level: "error", text, dismissable: true });
}
