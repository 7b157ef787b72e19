// Replaces a panel by the server's message when it says a feature is switched off; "Try again" builds
// the panel afresh so its data is read again.
import { createContext, Fragment, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { useSessionServer } from "../state/SessionContext";
import { makeServerApi, type ServerApi } from "./serverApi";

const RefuseContext = createContext<((message: string, server: string | null) => void) | null>(null);

export function RefusalBoundary({ children }: { children: ReactNode }) {
  // The message and the server that said it: it speaks for that server only, so once the session has
  // turned to another server the panel is built afresh and asks the new one.
  const [refusal, setRefusal] = useState<{ message: string; server: string | null } | null>(null);
  const [generation, setGeneration] = useState(0);
  const current = useSessionServer();
  const refuse = useCallback((message: string, server: string | null) => setRefusal({ message, server }), []);
  if (refusal !== null && current !== undefined && refusal.server !== current) setRefusal(null);
  if (refusal !== null) {
    return (
      <div className="panel-off" role="status">
        <p>{refusal.message}</p>
        <button
          type="button"
          className="nrv-btn"
          onClick={() => {
            setRefusal(null);
            setGeneration((g) => g + 1);
          }}
        >
          Try again
        </button>
      </div>
    );
  }
  return (
    <RefuseContext.Provider value={refuse}>
      <Fragment key={generation}>{children}</Fragment>
    </RefuseContext.Provider>
  );
}

// The `api` function of one server, stable while the server and the surrounding boundary stay the same.
// Once it is replaced (another server) or its view is gone, a late refusal no longer replaces the panel.
export function useServerApi(server: string | null | undefined): ServerApi {
  const refuse = useContext(RefuseContext);
  const made = useMemo(() => {
    const live = { current: true };
    const guarded = refuse && ((message: string) => live.current && refuse(message, server ?? null));
    return { api: makeServerApi(server, guarded), live };
  }, [server, refuse]);
  useEffect(() => {
    made.live.current = true;
    return () => {
      made.live.current = false;
    };
  }, [made]);
  return made.api;
}
