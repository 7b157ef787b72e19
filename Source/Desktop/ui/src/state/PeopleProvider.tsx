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

export function membersPath(projectId: string | null | undefined): string {
  return projectId ? `/api/members?project=${encodeURIComponent(projectId)}` : "/api/members";
}

export function PeopleProvider({ children }: { children: ReactNode }) {
  const api = useApi();
  const { server, signedIn, organizationEnabled, workspace, account } = useSession();
  const { generation } = useDaemon();
  const projectId = workspace?.projectId ?? null;
  const [members, setMembers] = useState<Member[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [counter, setCounter] = useState(0);

  useEffect(() => {
    if (!signedIn || !organizationEnabled) {
      setMembers([]);
      return;
    }
    let alive = true;
    api<{ members?: Member[] }>("GET", membersPath(projectId)).then(
      (answer) => {
        if (!alive) return;
        setMembers(Array.isArray(answer?.members) ? answer.members : []);
        setLoaded(true);
      },
      () => {
        if (!alive) return;
        setMembers([]);
        setLoaded(true);
      },
    );
    return () => {
      alive = false;
    };
  }, [api, signedIn, organizationEnabled, projectId, generation, counter]);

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
