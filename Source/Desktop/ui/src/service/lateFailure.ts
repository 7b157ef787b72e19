// A failure that answers after the dialog it was sent from was left: the dialog can no longer tell it, so
// a dismissable error notice does, unless it is already shown page-wide (a lost service connection, a
// server that can't be reached) or the page has turned to another server since it was sent.
import type { PageError } from "./errors";
import { hasNotice, setNotice } from "./notices";
import { speaksForSession } from "./sessionServer";

let told = 0;

// `what` names the action, as in "Changing the password": the notice reads "<what> failed: <message>".
export function tellLateFailure(what: string, reason: unknown, server?: string | null): void {
  const error = reason as PageError | null;
  if (error?.general || hasNotice("daemon") || !speaksForSession(server)) return;
  told += 1;
  const text = error?.message ? `${what} failed: ${error.message}` : `${what} failed.`;
  setNotice(`late-failure:${told}`, { level: "error", text, dismissable: true });
}
