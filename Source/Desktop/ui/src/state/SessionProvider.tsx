// The server of the chosen workspace and the signed-in account on it.
import { useCallback, useContext, useEffect, useLayoutEffect, useMemo, useState, type ReactNode } from "react";
import { useServerApi } from "../service/RefusalBoundary";
import { setSessionServer } from "../service/sessionServer";
import type { ServerApi } from "../service/serverApi";
import { useDaemon } from "./DaemonProvider";
import { SessionContext } from "./SessionContext";
import { chooseSession, type WorkspaceEntry } from "./workspaces";

export interface Account {
  handle?: string;
  displayName?: string;
  statusLine?: string;
  timezone?: string;
  role?: string;
  hasAvatar?: boolean;
}

export type Preferences = Record<string, unknown> & { name?: string; organizationEnabled?: boolean };

export interface SessionValue {
  server: string | null;
  signedIn: boolean;
  retryAfter: number | null;
  handle: string | null;
  account: Account | null;
  prefs: Preferences | null;
  workspace: WorkspaceEntry | null;
  hasWorkspace: boolean;
  isAdmin: boolean;
  serverName: string | null;
  organizationEnabled: boolean;
  refresh(): void;
  api: ServerApi;
}

interface Loaded {
  key: string;
  account: Account | null;
  prefs: Preferences | null;
  // Who was listed on the server when each was read.
  accountOf: string;
  prefsOf: string;
}

export function SessionProvider({ children }: { children: ReactNode }) {
  const daemon = useDaemon();
  const { workspace, entry, server } = useMemo(
    () => chooseSession(daemon.servers, daemon.workspaces, daemon.current, daemon.turnedTo),
    [daemon.servers, daemon.workspaces, daemon.current, daemon.turnedTo],
  );
  const signedIn = entry?.signedIn === true;
  const retryAfter = typeof entry?.retryAfter === "number" ? entry.retryAfter : null;
  const api = useServerApi(server);
  // Before any effect of the page reads or calls the new server.
  useLayoutEffect(() => setSessionServer(server), [server]);
  useLayoutEffect(() => () => setSessionServer(undefined), []);
  const [counter, setCounter] = useState(0);
  // Account and preferences belong to one server and sign-in; a change of either hides them at once. A
  // sign-in as someone else over the one before leaves the server signed in: the person it names counts too.
  const key = `${server ?? ""}\n${signedIn}\n${(entry?.user ?? "").toLowerCase()}`;
  const [loaded, setLoaded] = useState<Loaded>({ key, account: null, prefs: null, accountOf: "", prefsOf: "" });
  // The service speaks on a server for whoever signed in there last, which need not be the person of the
  // workspace's own entry: any change of who is listed or signed in on the server reads both again.
  const listed = useMemo(
    () =>
      daemon.servers
        .filter((s) => s.host === server)
        .map((s) => `${(s.user ?? "").toLowerCase()} ${s.signedIn === true}`)
        .join("\n"),
    [daemon.servers, server],
  );

  useEffect(() => {
    // A refresh keeps the values on screen until the new answers arrive; a read that fails after a change of
    // who is listed drops the value read for the listing before, which may be another person's.
    setLoaded((l) => (l.key === key ? l : { key, account: null, prefs: null, accountOf: "", prefsOf: "" }));
    if (!signedIn || !server) return;
    let alive = true;
    api<Account>("GET", "/api/account").then(
      (account) =>
        alive && setLoaded((l) => (l.key === key ? { ...l, account: account ?? null, accountOf: listed } : l)),
      () => alive && setLoaded((l) => (l.key === key && l.accountOf !== listed ? { ...l, account: null } : l)),
    );
    api<Preferences>("GET", "/api/preferences").then(
      (prefs) => alive && setLoaded((l) => (l.key === key ? { ...l, prefs: prefs ?? null, prefsOf: listed } : l)),
      () => alive && setLoaded((l) => (l.key === key && l.prefsOf !== listed ? { ...l, prefs: null } : l)),
    );
    return () => {
      alive = false;
    };
  }, [key, server, signedIn, listed, daemon.generation, api, counter]);

  const refresh = useCallback(() => setCounter((c) => c + 1), []);
  const account = loaded.key === key ? loaded.account : null;
  const prefs = loaded.key === key ? loaded.prefs : null;

  const value = useMemo<SessionValue>(
    () => ({
      server,
      signedIn,
      retryAfter,
      handle: account?.handle || entry?.user || null,
      account,
      prefs,
      workspace,
      hasWorkspace: workspace !== null,
      isAdmin: account?.role === "admin",
      serverName: typeof prefs?.name === "string" && prefs.name !== "" ? prefs.name : null,
      organizationEnabled: prefs?.organizationEnabled === true,
      refresh,
      api,
    }),
    [server, signedIn, retryAfter, account, prefs, entry, workspace, refresh, api],
  );
  return <SessionContext.Provider value={value}>{children}</SessionContext.Provider>;
}

export function useSession(): SessionValue {
  const value = useContext(SessionContext);
  if (!value) throw new Error("useSession needs a SessionProvider");
  return value;
}
