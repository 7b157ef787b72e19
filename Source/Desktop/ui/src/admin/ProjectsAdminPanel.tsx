// The projects on the server: create one, and per project members, invite codes, a backup and delete.
import { useCallback, useEffect, useState } from "react";
import { panelErrorText } from "../service/classifyError";
import { rejectionText, type PageError } from "../service/errors";
import { tellLateFailure } from "../service/lateFailure";
import { useAlive } from "../service/useAlive";
import { useApi, useCommand } from "../service/useApi";
import { limitRefusal, useLimits } from "../state/LimitsProvider";
import { useSession } from "../state/SessionProvider";
import { FooterButtons } from "../ui/FooterButtons";
import { adminCommands } from "./commandLines";
import type { AdminUser } from "./people";
import { ProjectBox, type AdminProject } from "./ProjectBox";
import { useLatestRead } from "../service/useLatestRead";

export function ProjectsAdminPanel({ onChanged }: { onChanged(): void }) {
  const api = useApi();
  const command = useCommand();
  const { limits, refreshLimits } = useLimits();
  const [projects, setProjects] = useState<AdminProject[] | null>(null);
  const [people, setPeople] = useState<AdminUser[]>([]);
  const [openId, setOpenId] = useState<string | null>(null);
  const [name, setName] = useState("");
  const [error, setError] = useState<string | null>(null);
  // A read's failure is its own: the next read that works clears it, but not an action's failure.
  const [loadError, setLoadError] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const [refreshed, setRefreshed] = useState(0);
  const begin = useLatestRead();
  const alive = useAlive();
  const { server } = useSession();

  // Only the newest read's answer is kept: an older one answering late would drop what a change just made.
  const load = useCallback(() => {
    const latest = begin();
    Promise.all([api<{ projects?: AdminProject[] }>("GET", "/api/admin/projects"), api<{ users?: AdminUser[] }>("GET", "/api/admin/users")]).then(
      ([p, u]) => {
        if (!latest()) return;
        const list = Array.isArray(p?.projects) ? p.projects : [];
        setProjects(list);
        setLoadError(null);
        setPeople((u?.users ?? []).filter((x) => !x.removed));
        setOpenId((open) => (open !== null && list.some((x) => x.id === open) ? open : (list[0]?.id ?? null)));
      },
      (e: PageError) => latest() && setLoadError(panelErrorText(e)),
    );
  }, [api, begin]);

  useEffect(() => load(), [load]);

  const changed = () => {
    load();
    refreshLimits();
    onChanged();
  };

  const refusal = limitRefusal(limits?.projects);
  const create = async () => {
    const typed = name;
    const trimmed = typed.trim();
    if (trimmed === "" || refusal || creating) return;
    setCreating(true);
    setError(null);
    const sentTo = server;
    try {
      await command(adminCommands.addproject(trimmed));
      // A name typed while the creation ran is the next one: only the name just made is taken away.
      setName((n) => (n === typed ? "" : n));
    } catch (e) {
      // A panel left while the creation ran can't show its failure: the page's notices do.
      if (alive.current) setError(rejectionText(e));
      else tellLateFailure(`Creating ${trimmed}`, e, sentTo);
    }
    setCreating(false);
    changed();
  };

  const limit = limits?.projects?.limit ?? 0;
  return (
    <>
      <div className="admin-filterrow">
        <input
          className="bl-text"
          placeholder="New project name"
          aria-label="New project name"
          value={name}
          disabled={!!refusal}
          onChange={(e) => setName(e.target.value)}
          onKeyDown={(e) => e.key === "Enter" && void create()}
        />
        <button type="button" className="bl-btn" disabled={!!refusal || creating} onClick={() => void create()}>
          <img src="assets/add.svg" alt="" />
          Create Project
        </button>
      </div>
      {refusal && (
        <div className="admin-note">
          {limits?.projects?.count ?? 0} of {limit} {limit === 1 ? "project" : "projects"}. {refusal}
        </div>
      )}
      {(error ?? loadError) && <div className="bl-err bl-err--block">{error ?? loadError}</div>}
      {projects === null && !loadError && <div className="admin-note">Loading projects…</div>}
      {projects?.length === 0 && <div className="admin-note">No projects yet. Create the first one above.</div>}
      {projects?.map((p) => (
        <ProjectBox
          key={p.id}
          project={p}
          people={people}
          api={api}
          open={openId === p.id}
          onToggle={() => setOpenId((o) => (o === p.id ? null : p.id))}
          onChanged={changed}
          refreshed={refreshed}
        />
      ))}
      <FooterButtons>
        <button
          type="button"
          className="bl-btn bl-btn--wide"
          onClick={() => {
            setRefreshed((n) => n + 1);
            load();
          }}
        >
          Refresh
        </button>
      </FooterButtons>
    </>
  );
}
