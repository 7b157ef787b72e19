// Connection-level failures become page-wide notices instead of per-panel errors.
import type { PageError } from "./errors";
import { clearNotice, hasNotice, setNotice } from "./notices";

function capitalised(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

export function classifyError<E extends PageError>(error: E): E {
  if (error.code === "unreachable" || error.code === "client-version" || error.code === "untrusted" || error.exit === 4) {
    setNotice("server", { level: "error", text: capitalised(String(error.message ?? "")) });
    error.general = true;
  } else if (error.code === "not-signed-in" || error.exit === 3) {
    if (!hasNotice("session")) {
      setNotice("signin", {
        level: "warning",
        text: "You aren't signed in to this server.",
        action: { label: "Sign In", modal: "connections" },
      });
    }
    error.general = true;
  }
  return error;
}

export function clearConnectionNotices(): void {
  clearNotice("server");
  clearNotice("signin");
}

// The text a panel shows for a failure: none when the failure is already a page-wide notice.
export function panelErrorText(error: PageError | null | undefined): string | null {
  if (!error || error.general) return null;
  return error.message;
}
