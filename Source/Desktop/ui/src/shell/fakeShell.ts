// A stand-in for the desktop shell in the page's tests: commands answered by handlers the test gives,
// events the test emits, and every call recorded.
import { shellOver, type Shell, type Unlisten } from "./shell";

export type FakeHandler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

export interface FakeCall {
  command: string;
  args: Record<string, unknown>;
}

export interface FakeShell extends Shell {
  readonly calls: FakeCall[];
  // Answers the command (a handler's throw or rejection rejects the call with that value).
  handle(command: string, handler: FakeHandler): void;
  // Pushes an event to the page's listeners, in order.
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
}

export function createFakeShell(options: { inDesktopShell?: boolean; drawsOwnWindowControls?: boolean } = {}): FakeShell {
  const inShell = options.inDesktopShell ?? true;
  const handlers = new Map<string, FakeHandler>();
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const calls: FakeCall[] = [];

  async function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    calls.push({ command, args });
    const handler = handlers.get(command);
    if (!handler) throw `Command ${command} not found`;
    return (await handler(args)) as T;
  }

  function listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
    const set = listeners.get(event) ?? new Set();
    listeners.set(event, set);
    const h = handler as (payload: unknown) => void;
    set.add(h);
    return Promise.resolve(() => {
      set.delete(h);
    });
  }

  const base = shellOver(inShell, inShell && (options.drawsOwnWindowControls ?? true), invoke, listen);
  return {
    ...base,
    calls,
    handle: (command, handler) => {
      handlers.set(command, handler);
    },
    emit: (event, payload) => {
      for (const h of [...(listeners.get(event) ?? [])]) h(payload);
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
  };
}
