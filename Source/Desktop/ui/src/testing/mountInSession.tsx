import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { DaemonProvider } from "../state/DaemonProvider";
import { SessionProvider } from "../state/SessionProvider";

export interface InSession {
  host: HTMLDivElement;
  root: Root;
}

// Renders the node inside the service's and the session's providers, as the page stands them around
// its panels, into a host element of its own.
export function mountInSession(node: ReactNode): InSession {
  const host = document.createElement("div");
  const root = createRoot(host);
  act(() =>
    root.render(
      <DaemonProvider>
        <SessionProvider>{node}</SessionProvider>
      </DaemonProvider>,
    ),
  );
  return { host, root };
}
