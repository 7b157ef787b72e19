// The service's server and workspace lists, which workspaces are shown, and which one is chosen.
export interface ServerEntry {
  host: string;
  user?: string | null;
  signedIn?: boolean;
  remembered?: boolean;
  retryAfter?: number | null;
}

export interface WorkspaceEntry {
  root: string;
  project?: string | null;
  projectId?: string | null;
  host?: string | null;
  user?: string | null;
  missing?: boolean;
}

export interface Lists {
  servers: ServerEntry[];
  workspaces: WorkspaceEntry[];
}

const same = (a: string | null | undefined, b: string | null | undefined) =>
  (a ?? "").toLowerCase() === (b ?? "").toLowerCase();

// A workspace linked by another person on a server where this computer is signed in as someone else is hidden.
export function visibleWorkspaces(servers: ServerEntry[], workspaces: WorkspaceEntry[]): WorkspaceEntry[] {
  return workspaces.filter((w) => {
    if (!w.user) return true;
    const signedIn = servers.filter((s) => s.host === w.host && s.signedIn);
    return signedIn.length === 0 || signedIn.some((s) => same(s.user, w.user));
  });
}

// The stored choice ("-" for none, null when never chosen) against the visible workspaces.
export function chooseCurrent(stored: string | null, visible: WorkspaceEntry[]): string | null {
  if (stored === "-") return null;
  if (stored !== null && visible.some((w) => w.root === stored)) return stored;
  return visible[0]?.root ?? null;
}

export function listsOf(value: unknown): Lists {
  const v = (typeof value === "object" && value !== null ? value : {}) as Record<string, unknown>;
  return {
    servers: Array.isArray(v.servers) ? (v.servers as ServerEntry[]) : [],
    workspaces: Array.isArray(v.workspaces) ? (v.workspaces as WorkspaceEntry[]) : [],
  };
}

// The service's lists name no sign-in waits; those come from "server" events. A fresh list of the same
// connection keeps the wait of a server still not signed in, until the service's next word on it.
export function keepWaits(before: ServerEntry[], fresh: ServerEntry[]): ServerEntry[] {
  return fresh.map((entry) => {
    if (entry.signedIn || typeof entry.retryAfter === "number") return entry;
    // A wait is given to the entries of a server not signed in, which need not be its first one.
    const wait = before.find((b) => b.host === entry.host && typeof b.retryAfter === "number")?.retryAfter;
    return typeof wait === "number" ? { ...entry, retryAfter: wait } : entry;
  });
}

export interface SessionChoice {
  workspace: WorkspaceEntry | null;
  entry: ServerEntry | null;
  server: string | null;
}

// Which server the session talks to, for the chosen workspace. Without one, a server the page was turned to
// (a sign-in to a server this computer has no workspace on) stays the session's, signed in as whoever is.
export function chooseSession(
  servers: ServerEntry[],
  visible: WorkspaceEntry[],
  current: string | null,
  turnedTo: string | null = null,
): SessionChoice {
  const workspace = visible.find((w) => w.root === current) ?? null;
  const host = workspace ? workspace.host : turnedTo;
  const candidates = host ? servers.filter((s) => s.host === host) : [];
  const entry =
    candidates.find((s) => workspace && same(s.user, workspace.user) && s.user != null) ??
    (workspace ? undefined : candidates.find((s) => s.signedIn)) ??
    candidates[0] ??
    servers.find((s) => s.signedIn) ??
    servers[0] ??
    null;
  return { workspace, entry, server: workspace?.host || (candidates.length > 0 ? host : null) || entry?.host || null };
}
