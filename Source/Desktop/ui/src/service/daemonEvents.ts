// Fans the "daemon-event" payloads out by their `event` name. One listener on the backend link is
// registered on first use and kept for the page's life.
import { backendClient, type DaemonEvent } from "./backendClient";

type Handler = (payload: DaemonEvent) => void;

const handlers = new Map<string, Set<Handler>>();
let listening = false;

function dispatch(payload: DaemonEvent): void {
  if (typeof payload !== "object" || payload === null) return;
  const named = typeof payload.event === "string" ? handlers.get(payload.event) : undefined;
  // Copies, so a handler may unsubscribe itself or another while being called.
  for (const h of [...(named ?? [])]) h(payload);
  for (const h of [...(handlers.get("*") ?? [])]) h(payload);
}

// Subscribes to one event name, or "*" for every event; returns the unsubscribe function.
export function onDaemonEvent(name: string, handler: Handler): () => void {
  if (!listening) {
    listening = true;
    void backendClient.listen(dispatch);
  }
  let set = handlers.get(name);
  if (!set) {
    set = new Set();
    handlers.set(name, set);
  }
  set.add(handler);
  return () => {
    handlers.get(name)?.delete(handler);
  };
}
