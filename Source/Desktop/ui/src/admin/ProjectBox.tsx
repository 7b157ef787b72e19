// One project in the administration list: members, invite codes, a backup, and a typed-name delete.
import { useRef, useState } from "react";
import { formatBytes, plural } from "../format/format";
import { rejectionText } from "../service/errors";
import { tellLateFailure } from "../service/lateFailure";
import type { ServerApi } from "../service/serverApi";
import { useAlive } from "../service/useAlive";
import { useCommand } from "../service/useApi";
import { useSession } from "../state/SessionProvider";
import { SettingRow } from "../ui/SettingRow";
import { adminCommands } from "./commandLines";
import { InviteCodes } from "./InviteCodes";
import type { AdminUser } from "./people";
import { ProjectMembersList } from "./ProjectMembersList";

export interface AdminProject {
  id: string;
  name: string;
  headRevision?: number;
  bytes?: number;
  members?: number;
}

interface Props {
  project: AdminProject;
  people: AdminUser[];
  api: ServerApi;
  open: boolean;
  onToggle(): void;
  onChanged(): void;
  // Counts the panel's Refresh presses, on which the members are read again.
  refreshed?: number;
}

export function ProjectBox({ project, people, api, open, onToggle, onChanged, refreshed }: Props) {
  const command = useCommand();
  // Invite codes turned off answer their read with "not-enabled": that is the codes row's own error, not a
  // refusal of the whole administration panel, so the codes are read outside the panel's refusal boundary.
  const { api: codesApi, server } = useSession();
  const [backup, setBackup] = useState<"idle" | "running" | "done">("idle");
  const [deleting, setDeleting] = useState(false);
  const [typed, setTyped] = useState("");
  const [removing, setRemoving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const live = useAlive();
  // A folded box stays mounted but draws no error: what fails while it is folded is told as a notice.
  const shown = useRef(open);
  shown.current = open;
  const revisions = (project.headRevision ?? 0).toLocaleString();

  const backUp = async () => {
    setBackup("running");
    setError(null);
    const sentTo = server;
    try {
      await api.job("POST", "/api/admin/backups", { project: project.id });
      if (live.current) setBackup("done");
    } catch (e) {
      if (live.current) setBackup("idle");
      // Left or folded meanwhile, the box can't show it: the page's notices do, so no backup is assumed.
      if (!live.current || !shown.current) return tellLateFailure(`Backing up ${project.name}`, e, sentTo);
      setError(rejectionText(e));
    }
  };

  // A deletion is sent once; after it worked the box stays until the reload drops the project.
  const remove = async () => {
    if (removing) return;
    setRemoving(true);
    setError(null);
    const sentTo = server;
    try {
      await command(adminCommands.delproject(project.name));
      onChanged();
    } catch (e) {
      // A box no longer shown can't show the failure: the page's notices do, so the project is not
      // taken as deleted.
      if (!live.current || !shown.current) {
        if (live.current) setRemoving(false);
        return tellLateFailure(`Deleting ${project.name}`, e, sentTo);
      }
      setRemoving(false);
      setError(rejectionText(e));
    }
  };

  return (
    <div className="admin-box">
      <button type="button" className="admin-box-head admin-box-head--project" aria-expanded={open} onClick={onToggle}>
        <img src={open ? "assets/arrow_down.svg" : "assets/arrow_right.svg"} alt="" />
        <img className="admin-box-folder" src="assets/folder.svg" alt="" />
        <span className="admin-box-name">{project.name}</span>
        <span className="admin-box-meta">
          r{revisions} · {formatBytes(project.bytes ?? 0)}
        </span>
        <span />
        <span className="admin-box-meta">{plural(project.members ?? 0, "member")}</span>
      </button>
      {open && (
        <div className="admin-box-body">
          <SettingRow label="Members" top>
            <ProjectMembersList project={project} people={people} onChanged={onChanged} refreshed={refreshed} />
          </SettingRow>
          <InviteCodes project={project} api={codesApi} server={server} />
          <SettingRow label="Backup">
            <button type="button" className="bl-btn" disabled={backup === "running"} onClick={() => void backUp()}>
              {backup === "running" ? "Backing Up…" : backup === "done" ? "Backed Up ✓" : "Back Up Now"}
            </button>
          </SettingRow>
          <SettingRow label="">
            {deleting ? (
              <div className="admin-confirm">
                <p>
                  Deleting <b>{project.name}</b> removes all {revisions} revisions and its files for everyone. Backups of it are kept. Type its name to
                  delete it.
                </p>
                <input autoFocus className="bl-text" aria-label="Type the project name" value={typed} onChange={(e) => setTyped(e.target.value)} />
                <button
                  type="button"
                  className="bl-btn"
                  onClick={() => {
                    setDeleting(false);
                    setTyped("");
                  }}
                >
                  Cancel
                </button>
                <button type="button" className="bl-btn bl-btn--danger" disabled={typed !== project.name || removing} onClick={() => void remove()}>
                  Delete for Good
                </button>
              </div>
            ) : (
              <button type="button" className="bl-btn bl-btn--danger" onClick={() => setDeleting(true)}>
                <img src="assets/delete.svg" alt="" />
                Delete Project…
              </button>
            )}
          </SettingRow>
          {error && (
            <SettingRow label="">
              <span className="bl-err">{error}</span>
            </SettingRow>
          )}
        </div>
      )}
    </div>
  );
}
