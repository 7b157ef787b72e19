// The page's one link to the desktop program: backend commands and the "daemon-event" event.
import { shell, type Unlisten } from "../shell/shell";

export interface DaemonEvent {
  event: string;
  [key: string]: unknown;
}

export const backendClient = {
  invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    return shell().invoke<T>(command, args);
  },
  listen(handler: (payload: DaemonEvent) => void): Promise<Unlisten> {
    return shell().listen<DaemonEvent>("daemon-event", handler);
  },
};
