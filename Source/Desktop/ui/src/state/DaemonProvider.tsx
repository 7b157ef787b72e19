// The connection to the background service, the servers and workspaces it reports, the chosen workspace.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { daemonOp, daemonStatus } from "../service/daemon";
import { onDaemonEvent } from "../service/daemonEvents";
import { setServiceConnected } from "../service/serviceConnection";
import { readStored, writeStored } from "./storage";
import { chooseCurrent, keepWaits, listsOf, visibleWorkspaces, type Lists, type ServerEntry, type WorkspaceEntry } from "./workspaces";

export const CURRENT_WORKSPACE_KEY = "norvane-current-workspace";

export interface DaemonValue {
  connected: boolean;
  problem: string | null;
  servers: ServerEntry[];
  workspaces: WorkspaceEntry[];
  current: string | null;
  // The server `turnTo` chose while none of its workspaces is shown, else none.
  turnedTo: string | null;
  setCurrent(root: string | null): void;
  turnTo(host: string, lists: Lists): void;
  generation: number;
  reload(): Promise<Lists | null>;
}

const DaemonContext = createContext<DaemonValue | null>(null);

interface ConnectionState {
  connected: boolean;
  problem: string | null;
  servers: ServerEntry[];
  workspaces: WorkspaceEntry[];
  generation: number;
}

const textOrNull = (v: unknown) => (typeof v === "string" && v !== "" ? v : null);

// Fresh lists from the service, the sign-in waits its lists don't name kept.
function withLists(state: ConnectionState, lists: Lists): ConnectionState {
  return { ...state, ...lists, servers: keepWaits(state.servers, lists.servers) };
}

export function DaemonProvider({ children }: { children: ReactNode }) {
  const [state, setState] = useState<ConnectionState>({
    connected: false,
    problem: null,
    servers: [],
    workspaces: [],
    generation: 0,
  });
  const [stored, setStored] = useState<string | null>(() => readStored(CURRENT_WORKSPACE_KEY));
  const [turnedTo, setTurnedTo] = useState<string | null>(null);
  const subscribed = useRef(false);

  useEffect(() => {
    let alive = true;
    setServiceConnected(false);
    // The start-up status is older news than any connection event that reaches the page before it.
    let connectionEvents = 0;
    // Its lists are the connection's first ones: the sign-ins and lists the service reported while it was
    // asked for are newer, so they are applied again over it.
    let statusPending = true;
    const early: ((s: ConnectionState) => ConnectionState)[] = [];
    const change = (next: (s: ConnectionState) => ConnectionState) => {
      if (statusPending) early.push(next);
      setState(next);
    };
    const connectionEvent = () => {
      connectionEvents++;
      statusPending = false;
      early.length = 0;
    };
    const welcomed = (welcome: unknown) => {
      const lists = listsOf(welcome);
      const first = !subscribed.current;
      subscribed.current = true;
      setServiceConnected(true);
      setState((s) => ({ ...s, ...lists, connected: true, problem: null, generation: s.generation + (first ? 1 : 0) }));
      if (first) daemonOp({ op: "subscribe", workspaces: "all" }).catch(() => {});
    };
    const offs = [
      onDaemonEvent("connected", (e) => {
        connectionEvent();
        welcomed(e.welcome);
      }),
      onDaemonEvent("disconnected", () => {
        connectionEvent();
        subscribed.current = false;
        setServiceConnected(false);
        setState((s) => ({ ...s, connected: false }));
      }),
      onDaemonEvent("unreachable", (e) => {
        connectionEvent();
        setState((s) => ({ ...s, problem: textOrNull(e.message) }));
      }),
      onDaemonEvent("welcome", (e) => change((s) => withLists(s, listsOf(e)))),
      onDaemonEvent("server", (e) => {
        // A throttled sign-in names the server, not the person who tried: it ends no sign-in held there
        // (a mistyped password while switching person), so only the entries not signed in take its wait.
        const throttled = typeof e.retryAfter === "number" && e.signedIn !== true;
        change((s) => ({
          ...s,
          servers: s.servers.map((entry) =>
            entry.host === e.host && !(throttled && entry.signedIn === true)
              ? { ...entry, signedIn: e.signedIn === true, retryAfter: (e.retryAfter as number | null | undefined) ?? null }
              : entry,
          ),
        }));
      }),
    ];
    const asked = connectionEvents;
    daemonStatus().then(
      (status) => {
        const newer = early.splice(0);
        statusPending = false;
        if (!alive || connectionEvents !== asked) return;
        if (status?.connected) {
          welcomed(status.welcome);
          for (const next of newer) setState(next);
        } else setState((s) => ({ ...s, problem: textOrNull(status?.error) }));
      },
      () => {
        statusPending = false;
        early.length = 0;
      },
    );
    return () => {
      alive = false;
      setServiceConnected(undefined);
      for (const off of offs) off();
    };
  }, []);

  const visible = useMemo(() => visibleWorkspaces(state.servers, state.workspaces), [state.servers, state.workspaces]);
  const current = chooseCurrent(stored, visible);

  const choose = useCallback((root: string | null) => {
    const value = root ?? "-";
    setStored(value);
    writeStored(CURRENT_WORKSPACE_KEY, value);
  }, []);
  const setCurrent = useCallback(
    (root: string | null) => {
      setTurnedTo(null);
      choose(root);
    },
    [choose],
  );

  // A server without a workspace here is kept as the session's: otherwise the session would fall back to
  // the first server signed in, and a sign-in to a second server would show the first one's projects.
  const turnTo = useCallback(
    (host: string, lists: Lists) => {
      const first = visibleWorkspaces(lists.servers, lists.workspaces).find((w) => w.host === host);
      setTurnedTo(first ? null : host);
      choose(first?.root ?? null);
    },
    [choose],
  );

  // The service answers overlapping requests in any order: only the newest reload's lists are shown.
  const reloads = useRef(0);
  const reload = useCallback(async (): Promise<Lists | null> => {
    const asked = ++reloads.current;
    try {
      const lists = listsOf(await daemonOp({ op: "welcome" }));
      if (asked === reloads.current) setState((s) => withLists(s, lists));
      return lists;
    } catch {
      return null;
    }
  }, []);

  const value = useMemo<DaemonValue>(
    () => ({
      connected: state.connected,
      problem: state.problem,
      servers: state.servers,
      workspaces: visible,
      current,
      turnedTo: current === null ? turnedTo : null,
      setCurrent,
      turnTo,
      generation: state.generation,
      reload,
    }),
    [state, visible, current, turnedTo, setCurrent, turnTo, reload],
  );
  return <DaemonContext.Provider value={value}>{children}</DaemonContext.Provider>;
}

export function useDaemon(): DaemonValue {
  const value = useContext(DaemonContext);
  if (!value) throw new Error("useDaemon needs a DaemonProvider");
  return value;
}
