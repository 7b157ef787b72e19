// The server's member list, read again after every reconnect.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { useApi } from "../service/useApi";
import { useDaemon } from "./DaemonProvider";
import { useSession } from "./SessionProvider";

export interface Member {
  handle: string;
  displayName?: string;
  hasAvatar?: boolean;
  role?: string;
  [key: string]: unknown;
}

export type PersonRecord = Member & { username: string };

export interface PeopleValue {
  server: string | null;
  members: Member[];
  loaded: boolean;
  getUser(handle: string | null | undefined): PersonRecord;
  refresh(): void;
}

const PeopleContext = createContext<PeopleValue | null>(null);
const NO_MEMBERS: Member[] = [];

export function membersPath(projectId: string | null | undefined): string {
  return projectId ? `/api/members?project=${encodeURIComponent(projectId)}` : "/api/members";
}

export function PeopleProvider({ children }: { children: ReactNode }) {
  const api = useApi();
  const { server, signedIn, organizationEnabled, workspace, account } = useSession();
  const { generation, servers } = useDaemon();
  const projectId = workspace?.projectId ?? null;
  // The service speaks on a server for whoever signed in there last: who is listed or signed in there counts
  // as well, so another person's sign-in reads the list again.
  const listed = servers
    .filter((s) => s.host === server)
    .map((s) => `${(s.user ?? "").toLowerCase()} ${s.signedIn === true}`)
    .join("\n");
  // The list and the server, person and project it was read for: another project's or person's members are
  // never shown as the chosen one's, so a switch shows nobody, not loaded, until the new list is read. A
  // refresh keeps the list.
  const key = `${server ?? ""}\n${projectId ?? ""}\n${listed}`;
  const [held, setHeld] = useState<{ key: string; members: Member[]; loaded: boolean }>({
    key,
    members: [],
    loaded: false,
  });
  const members = held.key === key ? held.members : NO_MEMBERS;
  const loaded = held.key === key && held.loaded;
  const [counter, setCounter] = useState(0);

  useEffect(() => {
    if (!signedIn || !organizationEnabled) {
      // Signed out, the flag stays as it was; signed in with the server's preferences still unread (as
      // after a switch), another server's or person's read doesn't count.
      setHeld((h) => ({ key, members: NO_MEMBERS, loaded: h.loaded && (!signedIn || h.key === key) }));
      return;
    }
    let alive = true;
    api<{ members?: Member[] }>("GET", membersPath(projectId)).then(
      (answer) => {
        if (!alive) return;
        setHeld({ key, members: Array.isArray(answer?.members) ? answer.members : NO_MEMBERS, loaded: true });
      },
      () => {
        if (!alive) return;
        setHeld({ key, members: NO_MEMBERS, loaded: true });
      },
    );
    return () => {
      alive = false;
    };
  }, [api, key, signedIn, organizationEnabled, projectId, generation, counter]);

  const byHandle = useMemo(() => new Map(members.map((m) => [String(m.handle).toLowerCase(), m])), [members]);
  const getUser = useCallback(
    (handle: string | null | undefined): PersonRecord => {
      const h = handle ?? "";
      const member = byHandle.get(h.toLowerCase());
      if (member) return { ...member, username: member.handle };
      if (account?.handle && h && account.handle.toLowerCase() === h.toLowerCase()) {
        return { handle: h, username: h, displayName: account.displayName || h, hasAvatar: account.hasAvatar === true };
      }
      return { handle: h, username: h, displayName: h || "Someone", hasAvatar: false };
    },
    [byHandle, account],
  );
  const refresh = useCallback(() => setCounter((c) => c + 1), []);
  const value = useMemo(() => ({ server, members, loaded, getUser, refresh }), [server, members, loaded, getUser, refresh]);
  return <PeopleContext.Provider value={value}>{children}</PeopleContext.Provider>;
}

export function usePeople(): PeopleValue {
  const value = useContext(PeopleContext);
  if (!value) throw new Error("usePeople needs a PeopleProvider");
  return value;
}
