// The engine-integration status of the chosen workspace.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useDaemon } from "./DaemonProvider";
import { engineCapabilities, engineStatus } from "./engine";

export interface EngineValue {
  enabled: boolean;
  status: unknown;
  refresh(): Promise<unknown>;
}

const fallback: EngineValue = { enabled: false, status: null, refresh: () => Promise.resolve(null) };
const EngineContext = createContext<EngineValue>(fallback);

export function EngineProvider({ children }: { children: ReactNode }) {
  const { current } = useDaemon();
  const [enabled, setEnabled] = useState(false);
  // The answer and the workspace it was read for: another workspace's status is never shown as the
  // chosen one's, so a switch shows none until the new one is read.
  const [held, setHeld] = useState<{ workspace: string; answer: unknown } | null>(null);
  const status = held !== null && held.workspace === current ? held.answer : null;
  const calls = useRef(0);

  useEffect(() => {
    let alive = true;
    engineCapabilities().then(
      (caps) => alive && setEnabled(caps?.enabled === true),
      () => alive && setEnabled(false),
    );
    return () => {
      alive = false;
    };
  }, []);

  const refresh = useCallback(async (): Promise<unknown> => {
    const call = ++calls.current;
    if (!enabled || !current) {
      setHeld(null);
      return null;
    }
    let answer: unknown = null;
    try {
      answer = await engineStatus(current);
    } catch {
      answer = null;
    }
    if (call === calls.current) setHeld({ workspace: current, answer });
    return answer;
  }, [enabled, current]);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  const value = useMemo(() => ({ enabled, status, refresh }), [enabled, status, refresh]);
  return <EngineContext.Provider value={value}>{children}</EngineContext.Provider>;
}

export function useEngine(): EngineValue {
  return useContext(EngineContext);
}
