// The API and command-line functions of the current session's server.
import { useCallback } from "react";
import { useSession } from "../state/SessionProvider";
import { runCommand, type CommandOptions } from "./daemon";
import { useServerApi } from "./RefusalBoundary";
import type { ServerApi } from "./serverApi";

export function useApi(): ServerApi {
  return useServerApi(useSession().server);
}

export function useCommand(): <T = unknown>(argv: string[], options?: CommandOptions) => Promise<T> {
  const { server } = useSession();
  return useCallback(
    <T,>(argv: string[], options: CommandOptions = {}) =>
      runCommand<T>(argv, { ...options, env: { ...(options.env ?? {}), ...(server ? { NORVANE_SERVER: server } : {}) } }),
    [server],
  );
}
