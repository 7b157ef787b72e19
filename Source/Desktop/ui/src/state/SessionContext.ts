// The session's context, apart from its provider: the service layer reads the session's server from it
// without importing the provider, which builds on the service layer.
import { createContext, useContext } from "react";
import type { SessionValue } from "./SessionProvider";

export const SessionContext = createContext<SessionValue | null>(null);

// The session's server, or undefined outside a session (where no server is known).
export function useSessionServer(): string | null | undefined {
  return useContext(SessionContext)?.server;
}
