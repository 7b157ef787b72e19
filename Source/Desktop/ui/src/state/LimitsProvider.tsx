// The hosting limits of the server, read for a signed-in administrator.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { openHostingPanel as openPanel } from "../service/daemon";
import { onLimitHit } from "../service/limitSignal";
import { useApi } from "../service/useApi";
import { useLatestRead } from "../service/useLatestRead";
import { useSession } from "./SessionProvider";

export interface LimitEntry {
  count?: number;
  limit?: number | null;
  refusal?: string | null;
}

export interface Limits {
  projects?: LimitEntry;
  admins?: LimitEntry;
  storage?: {
    warn?: boolean;
    basis?: string;
    usedBytes?: number;
    limitBytes?: number | null;
    freeBytes?: number;
  };
  managed?: boolean;
  planName?: string;
  manageUrl?: string;
  [key: string]: unknown;
}

export interface LimitsValue {
  limits: Limits | null;
  refreshLimits(): void;
  openHostingPanel(): void;
}

const fallback: LimitsValue = { limits: null, refreshLimits: () => {}, openHostingPanel: () => {} };
const LimitsContext = createContext<LimitsValue>(fallback);

export function limitRefusal(entry: LimitEntry | null | undefined): string | null {
  return typeof entry?.refusal === "string" && entry.refusal !== "" ? entry.refusal : null;
}

export function LimitsProvider({ children }: { children: ReactNode }) {
  const { server, signedIn, isAdmin } = useSession();
  const api = useApi();
  const key = `${server ?? ""}\n${signedIn}\n${isAdmin}`;
  const [stored, setStored] = useState<{ key: string; limits: Limits | null }>({ key, limits: null });
  const read = useRef<() => void>(() => {});
  // Reads overlap (focus, limit signals): only the latest one's answer is kept.
  const begin = useLatestRead();

  read.current = () => {
    if (!signedIn || !isAdmin || !server) return;
    const latest = begin();
    api<Limits>("GET", "/api/admin/limits").then(
      (limits) => {
        if (latest()) setStored((s) => (s.key === key ? { key, limits: limits ?? null } : s));
      },
      () => {},
    );
  };

  useEffect(() => {
    setStored({ key, limits: null });
    read.current();
  }, [key, api]);

  useEffect(() => {
    const again = () => read.current();
    window.addEventListener("focus", again);
    const off = onLimitHit(again);
    return () => {
      window.removeEventListener("focus", again);
      off();
    };
  }, []);

  const refreshLimits = useCallback(() => read.current(), []);
  const openHostingPanel = useCallback(() => {
    if (server) openPanel(server).catch(() => {});
  }, [server]);
  const limits = stored.key === key ? stored.limits : null;
  const value = useMemo(() => ({ limits, refreshLimits, openHostingPanel }), [limits, refreshLimits, openHostingPanel]);
  return <LimitsContext.Provider value={value}>{children}</LimitsContext.Provider>;
}

export function useLimits(): LimitsValue {
  return useContext(LimitsContext);
}
