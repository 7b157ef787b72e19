// The server of the page's current session, for the calls that answer after the session has moved on.
let current: string | null | undefined;

export function setSessionServer(server: string | null | undefined): void {
  current = server;
}

// Whether the connection notices (which speak of the session's server) may follow an answer of `server`:
// not when the session has turned to another server since. Calls without a server, and a page whose
// session names no server (none chosen yet, or the service's list not read again yet), always may.
export function speaksForSession(server: string | null | undefined): boolean {
  return !server || current === undefined || current === null || current === server;
}
