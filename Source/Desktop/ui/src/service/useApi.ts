// The API and command-line functions of the current session's server.
import { useCallback } from "react";
import { useSession } from "../state/SessionProvider";
import { runCommand, type CommandOptions } from "./daemon";
import { useServerApi } from "./RefusalBoundary";
import type { ServerApi } from "./serverApi";

export function useApi(): ServerApi {
  return useServerApi(useSession().server);
}

// Command lines for the session's server, or for the server given (null for none): a view kept for a
// workspace the page has since left names that workspace's server.
export function useCommand(forServer?: string | null): <T = unknown>(argv: string[], options?: CommandOptions) => Promise<T> {
  const session = useSession();
  const server = forServer === undefined ? session.server : forServer;
  return useCallback(
    <T,>(argv: string[], options: CommandOptions = {}) =>
      runCommand<T>(argv, { ...options, env: { ...(options.env ?? {}), ...(server ? { NORVANE_SERVER: server } : {}) } }),
    [server],
  );
}
