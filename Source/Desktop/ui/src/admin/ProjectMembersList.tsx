// The member picker of one project: members first, then everyone else; a press adds or removes at once.
import { useCallback, useEffect, useRef, useState } from "react";
import { apiPath } from "../service/apiPath";
import { rejectionText } from "../service/errors";
import { tellLateFailure } from "../service/lateFailure";
import { useAlive } from "../service/useAlive";
import { useApi, useCommand } from "../service/useApi";
import { useSession } from "../state/SessionProvider";
import { adminCommands } from "./commandLines";
import type { AdminUser } from "./people";
import type { AdminProject } from "./ProjectBox";
import { useLatestRead } from "../service/useLatestRead";

const byName = (a: AdminUser, b: AdminUser) => (a.displayName ?? a.handle).localeCompare(b.displayName ?? b.handle);

interface Props {
  project: AdminProject;
  people: AdminUser[];
  onChanged(): void;
  // Counts the panel's Refresh presses.
  refreshed?: number;
}

export function ProjectMembersList({ project, people, onChanged, refreshed = 0 }: Props) {
  const api = useApi();
  const command = useCommand();
  const [members, setMembers] = useState<Set<string> | null>(null);
  const [filter, setFilter] = useState("");
  const [error, setError] = useState<string | null>(null);
  // A read's failure is its own: the next read that works clears it, but not a change's failure.
  const [readError, setReadError] = useState<string | null>(null);

  const begin = useLatestRead();
  const alive = useAlive();
  const { server } = useSession();
  // The changes still running. A read that answers while one runs was answered before that change was
  // made, so it would flip its button back; the read after the last change brings the server's truth.
  const changing = useRef(0);
  const read = useCallback(async () => {
    const latest = begin();
    try {
      const b = await api<{ members?: string[] }>("GET", apiPath("admin", "projects", project.id, "members"));
      if (latest() && changing.current === 0) {
        setMembers(new Set((b?.members ?? []).map((h) => h.toLowerCase())));
        setReadError(null);
      }
    } catch (e) {
      if (latest()) setReadError(rejectionText(e));
    }
  }, [api, project.id, begin]);

  // Read when shown and on each Refresh of the panel, so members changed elsewhere are seen.
  useEffect(() => {
    void read();
  }, [read, refreshed]);

  const flip = async (person: AdminUser) => {
    const key = person.handle.toLowerCase();
    const isMember = members?.has(key) ?? false;
    setMembers((m) => {
      const next = new Set(m);
      if (isMember) next.delete(key);
      else next.add(key);
      return next;
    });
    setError(null);
    changing.current += 1;
    const sentTo = server;
    try {
      await command(isMember ? adminCommands.removemember(person.handle, project.name) : adminCommands.assignmember(person.handle, project.name));
    } catch (e) {
      // A list no longer shown (its box folded, the panel left) can't show the failure: the page's
      // notices do.
      if (alive.current) setError(rejectionText(e));
      else tellLateFailure(`${isMember ? "Removing" : "Adding"} ${person.displayName || person.handle} ${isMember ? "from" : "to"} ${project.name}`, e, sentTo);
    } finally {
      changing.current -= 1;
    }
    await read();
    onChanged();
  };

  const set = members ?? new Set<string>();
  const q = filter.trim().toLowerCase();
  const filtered = people.filter((p) => `${p.handle} ${p.displayName ?? ""}`.toLowerCase().includes(q));
  const on = filtered.filter((p) => set.has(p.handle.toLowerCase())).sort(byName);
  const off = filtered.filter((p) => !set.has(p.handle.toLowerCase())).sort(byName);
  const memberCount = people.filter((p) => set.has(p.handle.toLowerCase())).length;
  const item = (p: AdminUser, member: boolean) => (
    <button key={p.handle} type="button" role="listitem" className={`admin-mi${member ? " admin-mi--on" : ""}`} title={p.handle} onClick={() => void flip(p)}>
      <span>{p.displayName || p.handle}</span>
      <span className="admin-mi-hint">{member ? "click to remove" : "click to add"}</span>
    </button>
  );

  return (
    <div>
      <div className="admin-mlist">
        <div className="admin-mlist-head">
          <input className="admin-mlist-filter" placeholder="Filter people" aria-label={`Filter people for ${project.name}`} value={filter} onChange={(e) => setFilter(e.target.value)} />
          <span>
            {memberCount} of {people.length} on {project.name}
          </span>
        </div>
        <div className="admin-mlist-body" role="list" aria-label={`Members of ${project.name}`}>
          {on.map((p) => item(p, true))}
          {on.length > 0 && off.length > 0 && <div className="admin-mlist-sep" />}
          {off.map((p) => item(p, false))}
          {members !== null && filtered.length === 0 && <div className="admin-mlist-none">No one matches.</div>}
        </div>
      </div>
      {(error ?? readError) && <div className="bl-err">{error ?? readError}</div>}
    </div>
  );
}
