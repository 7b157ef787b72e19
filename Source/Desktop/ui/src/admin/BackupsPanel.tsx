// Server backups: make, check, restore, delete, download to this computer and upload from it. Jobs run on
// the server and are followed to their end; transfers run in the service and outlive the panel.
import { useCallback, useEffect, useRef, useState } from "react";
import { formatBytes, formatIsoTime, plural } from "../format/format";
import { apiPath } from "../service/apiPath";
import { panelErrorText } from "../service/classifyError";
import { daemonOp, type Op } from "../service/daemon";
import { rejectionText, type PageError } from "../service/errors";
import { tellLateFailure } from "../service/lateFailure";
import { useApi } from "../service/useApi";
import { shell } from "../shell/shell";
import { limitRefusal, useLimits } from "../state/LimitsProvider";
import { useSession } from "../state/SessionProvider";
import { cancelTransfer, claimTransferReport, useTransfers, wasCancelledHere, type TransferRecord } from "../state/transfers";
import { FooterButtons } from "../ui/FooterButtons";
import { Modal } from "../ui/Modal";
import { saveFileWithMemory } from "../ui/saveFileWithMemory";
import { Tooltip } from "../ui/Tooltip";
import { TransferProgress } from "../ui/TransferProgress";
import { useLatestRead } from "../service/useLatestRead";
import { BACKUP_FILTER, backupMatches, checkState, savedPath, JOB_KINDS, jobStatusText, transferEndText, transferStatus, type Backup, type BackupJobKind } from "./backupRules";

type Dialog = { kind: "restore"; name: string; projectName: string } | { kind: "delete"; name: string; typed: string };
type Started = { name: string; to: string } | { upload: true };

export function BackupCheckState({ backup, problems, checking }: { backup: Backup; problems?: string[]; checking: boolean }) {
  const state = checkState(backup, problems, checking);
  const cell = <span className={`dk-state dk-state--${state.tone === "good" ? "ok" : state.tone}`}>{state.text}</span>;
  return state.tip ? <Tooltip text={state.tip}>{cell}</Tooltip> : cell;
}

// `onChanged` is told when a restore has made a project, so the side bar's project count follows.
export function BackupsPanel({ onChanged }: { onChanged?(): void } = {}) {
  const api = useApi();
  const { server } = useSession();
  const { limits, refreshLimits } = useLimits();
  const transfers = useTransfers();
  const [backups, setBackups] = useState<Backup[] | null>(null);
  const [projects, setProjects] = useState<{ id: string; name: string }[]>([]);
  const [project, setProject] = useState<string | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [search, setSearch] = useState("");
  const [problems, setProblems] = useState<Record<string, string[]>>({});
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const started = useRef(new Map<string | number, Started>());
  // Transfers asked for whose answer (naming the transfer) has not come yet; its events can come first.
  const asking = useRef(0);
  const [startedCount, setStartedCount] = useState(0);
  const [savedPaths, setSavedPaths] = useState<Record<string, string>>({});
  const [note, setNote] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [job, setJob] = useState<{ kind: BackupJobKind; name: string } | null>(null);
  const live = useRef(true);
  const followed = useRef(false);
  const changed = useRef(onChanged);
  changed.current = onChanged;

  const begin = useLatestRead();
  // Only the newest read's answer is kept: an older one answering late would bring back a deleted backup.
  const readBackups = useCallback(() => {
    const latest = begin();
    api<{ backups?: Backup[] }>("GET", "/api/admin/backups").then(
      (b) => latest() && setBackups(Array.isArray(b?.backups) ? b.backups : []),
      (e: PageError) => latest() && setError(panelErrorText(e)),
    );
  }, [api, begin]);

  const beginProjects = useLatestRead();
  // The projects to back up; the chosen one stays chosen.
  const readProjects = useCallback(() => {
    const latest = beginProjects();
    api<{ projects?: { id: string; name: string }[] }>("GET", "/api/admin/projects").then(
      (b) => {
        if (!latest()) return;
        const list = b?.projects ?? [];
        setProjects(list);
        setProject((p) => p ?? list[0]?.id ?? null);
      },
      () => {},
    );
  }, [api, beginProjects]);

  useEffect(() => {
    live.current = true;
    readBackups();
    readProjects();
    api<{ jobs?: { id: string; kind: string; target?: string }[] }>("GET", "/api/jobs").then(
      (b) => {
        const running = (b?.jobs ?? []).find((j) => JOB_KINDS[j.kind]);
        if (!running || followed.current || !live.current) return;
        followed.current = true;
        const kind = JOB_KINDS[running.kind];
        const name = running.target ?? "";
        setJob({ kind, name });
        api.follow<{ problems?: string[] }>(running.id).then(
          (result) => {
            if (!live.current) return;
            // The problems a check followed to its end found are shown as those of one begun here: the
            // server records the check as made whatever it found.
            if (kind === "check") setProblems((p) => ({ ...p, [name]: Array.isArray(result?.problems) ? result.problems : [] }));
            // A restore followed to its end made a project, as one begun in this view does.
            if (kind !== "restore") return;
            readProjects();
            refreshLimits();
            changed.current?.();
          },
          (e) => live.current && setError(rejectionText(e)),
        ).finally(() => {
          if (!live.current) return;
          setJob(null);
          readBackups();
        });
      },
      () => {},
    );
    return () => {
      live.current = false;
    };
  }, [api, readBackups, readProjects, refreshLimits]);

  // Finished backup transfers are reported once, whichever view claims them first.
  useEffect(() => {
    for (const t of transfers) {
      const mine = started.current.get(t.id);
      if (!t.done || !(t.backup || mine)) continue;
      // Possibly one of ours, not yet named: it is looked at again once the answer names it.
      if (!mine && asking.current > 0) continue;
      if (!claimTransferReport(t) || wasCancelledHere(t)) continue;
      const chosen = mine && "to" in mine ? mine.to : undefined;
      const text = transferEndText(t, chosen);
      if (t.error) setError(text);
      else if (t.kind === "upload") readBackups();
      else {
        setNote(text);
        if (mine && "name" in mine) setSavedPaths((s) => ({ ...s, [mine.name]: savedPath(t, chosen) }));
      }
    }
  }, [transfers, readBackups, startedCount]);

  const runJob = async <T,>(kind: BackupJobKind, name: string, method: string, path: string, body?: unknown): Promise<T | null> => {
    setNote(null);
    setError(null);
    setJob({ kind, name });
    const sentTo = server;
    try {
      return await (body === undefined ? api.job<T>(method, path) : api.job<T>(method, path, body));
    } catch (e) {
      // A panel left while the job ran can't show its failure: the page's notices do, so the project is
      // not taken as backed up or restored, nor the backup as sound.
      if (live.current) setError(rejectionText(e));
      else tellLateFailure(`${kind === "backup" ? "Backing up" : kind === "check" ? "Checking" : "Restoring"} ${name}`, e, sentTo);
      return null;
    } finally {
      if (live.current) setJob(null);
    }
  };

  const backUp = async () => {
    if (!project) return;
    const projectName = projects.find((p) => p.id === project)?.name ?? "";
    const answer = await runJob<{ backup?: Backup }>("backup", projectName, "POST", "/api/admin/backups", { project });
    if (!answer || !live.current) return;
    const name = answer.backup?.name ?? "";
    setNote(`Backed up as ${name}.`);
    readBackups();
    setSelected(name);
  };

  const check = async (name: string) => {
    const answer = await runJob<{ problems?: string[] }>("check", name, "POST", apiPath("admin", "backups", name, "verify"));
    if (!answer || !live.current) return;
    setProblems((p) => ({ ...p, [name]: Array.isArray(answer.problems) ? answer.problems : [] }));
    readBackups();
  };

  const restore = async (name: string, projectName: string) => {
    const answer = await runJob<{ project?: { name?: string } }>("restore", name, "POST", apiPath("admin", "backups", name, "restore"), { projectName });
    if (!answer || !live.current) return;
    setNote(`Restored as ${answer.project?.name ?? projectName}.`);
    readBackups();
    // The restore made a project: it can be backed up at once, and it counts against the project limit.
    readProjects();
    refreshLimits();
    onChanged?.();
  };

  // Sends the request that starts a transfer and remembers the transfer it names as this view's.
  const startTransfer = async (op: Op, what: Started) => {
    asking.current += 1;
    try {
      const answer = await daemonOp<{ transfer?: string | number }>(op);
      if (answer?.transfer !== undefined) started.current.set(answer.transfer, what);
    } finally {
      asking.current -= 1;
      setStartedCount((n) => n + 1);
    }
  };

  const download = async (name: string) => {
    setNote(null);
    setError(null);
    try {
      const to = await saveFileWithMemory("backups", `${name}.nrvbak`, [BACKUP_FILTER]);
      if (!to) return;
      await startTransfer({ op: "backupDownload", server, name, to }, { name, to });
    } catch (e) {
      setError(rejectionText(e));
    }
  };

  const upload = async () => {
    setNote(null);
    setError(null);
    try {
      const chosen = await shell().open({ multiple: false, filters: [BACKUP_FILTER] });
      const from = Array.isArray(chosen) ? chosen[0] : chosen;
      if (!from) return;
      await startTransfer({ op: "backupUpload", server, from }, { upload: true });
    } catch (e) {
      setError(rejectionText(e));
    }
  };

  const remove = async (name: string) => {
    setNote(null);
    setError(null);
    setDialog(null);
    const sentTo = server;
    try {
      await api("DELETE", apiPath("admin", "backups", name), { confirm: name });
    } catch (e) {
      // A panel left while the deletion ran can't show its failure: the page's notices do, so the backup
      // is not taken as deleted.
      if (live.current) setError(rejectionText(e));
      else tellLateFailure(`Deleting ${name}`, e, sentTo);
    }
    setSelected(null);
    readBackups();
  };

  const isBackupTransfer = (t: TransferRecord) => !!t.backup || started.current.has(t.id);
  const running = transfers.filter((t) => !t.done && isBackupTransfer(t));
  const uploads = running.filter((t) => t.kind === "upload");
  // A download begun before this panel was opened is known by its path: the service names a backup
  // download by the backup's name.
  const downloadOf = (name: string) =>
    running.find((t) => {
      const s = started.current.get(t.id);
      return t.kind === "download" && (s && "name" in s ? s.name === name : !!t.backup && t.path === name);
    });
  const chosenProject = projects.find((p) => p.id === project)?.name ?? null;
  const restoreRefusal = limitRefusal(limits?.projects);
  const sel = backups?.find((b) => b.name === selected) ?? null;
  const shown = (backups ?? []).filter((b) => backupMatches(b, search));
  const totalSize = (backups ?? []).reduce((n, b) => n + (b.size ?? 0), 0);

  let status: { text: string; tip?: string } | null = null;
  if (job) status = { text: jobStatusText(job, chosenProject) };
  else if (running.length > 0) status = transferStatus(running[0]);
  else if (note) status = { text: note };

  return (
    <div className="dk-panel admin-backups">
      <div className="dk-toolbar">
        <select className="dk-field" aria-label="Project to back up" value={project ?? ""} onChange={(e) => setProject(e.target.value)}>
          {projects.map((p) => (
            <option key={p.id} value={p.id}>
              {p.name}
            </option>
          ))}
        </select>
        <button type="button" className="dk-btn" disabled={!project || !!job} onClick={() => void backUp()}>
          <img className="dk-icon" src="assets/restore.svg" alt="" />
          {job?.kind === "backup" ? "Backing Up…" : "Back Up Now"}
        </button>
        <button type="button" className="dk-btn" disabled={!sel || !!job} onClick={() => sel && void check(sel.name)}>
          <img className="dk-icon" src="assets/check.svg" alt="" />
          Check
        </button>
        <Tooltip text={restoreRefusal ?? undefined}>
          <button
            type="button"
            className="dk-btn"
            disabled={!sel || !!job || !!restoreRefusal}
            onClick={() => sel && setDialog({ kind: "restore", name: sel.name, projectName: `${sel.projectName ?? ""} (restored)` })}
          >
            <img className="dk-icon" src="assets/revert.svg" alt="" />
            Restore…
          </button>
        </Tooltip>
        <button type="button" className="dk-btn" disabled={!sel || !!downloadOf(sel.name)} onClick={() => sel && void download(sel.name)}>
          <img className="dk-icon" src="assets/pull.svg" alt="" />
          Download…
        </button>
        <button type="button" className="dk-btn dk-btn--danger" disabled={!sel} onClick={() => sel && setDialog({ kind: "delete", name: sel.name, typed: "" })}>
          <img className="dk-icon" src="assets/delete.svg" alt="" />
          Delete…
        </button>
        <span className="dk-grow" />
        <button type="button" className="dk-btn" onClick={() => void upload()}>
          <img className="dk-icon" src="assets/submit.svg" alt="" />
          Upload Backup…
        </button>
      </div>
      {error && (
        <div className="dk-error" role="alert">
          {error}{" "}
          <button type="button" className="dk-btn" onClick={() => setError(null)}>
            OK
          </button>
        </div>
      )}
      <div className="dk-tablewrap">
        <table className="dk-table">
          <thead>
            <tr>
              <th>Backup</th>
              <th>Project</th>
              <th className="dk-r">Size</th>
              <th>Made</th>
              <th style={{ width: 200 }}>Checked</th>
              <th style={{ width: 190 }}>On this device</th>
            </tr>
          </thead>
          <tbody>
            {uploads.map((t) => (
              <tr key={`up:${t.id}`} className="dk-row--xfer">
                <td className="admin-backup-cut" title={t.path}>
                  {t.path}
                </td>
                <td>—</td>
                <td className="dk-r">{formatBytes(t.total ?? 0)}</td>
                <td>Uploading</td>
                <td />
                <td>{t.bytes ? <TransferProgress bytes={t.bytes} total={t.total} onStop={() => void cancelTransfer(t.id)} /> : "Checking the file…"}</td>
              </tr>
            ))}
            {backups === null && (
              <tr>
                <td className="dk-table-empty" colSpan={6}>
                  Loading backups…
                </td>
              </tr>
            )}
            {backups?.length === 0 && uploads.length === 0 && (
              <tr>
                <td className="dk-table-empty" colSpan={6}>
                  No backups yet.
                </td>
              </tr>
            )}
            {shown.map((b) => {
              const d = downloadOf(b.name);
              const saved = savedPaths[b.name];
              return (
                <tr key={b.name} className={`${selected === b.name ? "dk-row--sel" : ""}${d ? " dk-row--xfer" : ""}`} onClick={() => setSelected(b.name)}>
                  <td className="admin-backup-name">
                    <span className="admin-backup-text" title={b.name}>
                      {b.name}
                    </span>
                    {b.origin === "uploaded" && <span className="dk-chip">Uploaded</span>}
                  </td>
                  <td className="admin-backup-cut" title={b.projectName}>
                    {b.projectName}
                  </td>
                  <td className="dk-r">{formatBytes(b.size ?? 0)}</td>
                  <td>{formatIsoTime(b.createdAt ?? "")}</td>
                  <td>
                    <BackupCheckState backup={b} problems={problems[b.name]} checking={job?.kind === "check" && job.name === b.name} />
                  </td>
                  <td>
                    {d ? (
                      <TransferProgress bytes={d.bytes} total={d.total} onStop={() => void cancelTransfer(d.id)} />
                    ) : saved ? (
                      <span className="dk-state dk-state--ok" title={saved}>
                        ✓ Saved
                      </span>
                    ) : (
                      "—"
                    )}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </div>
      <div className="dk-footer">
        <img className="dk-icon" src="assets/search.svg" alt="" />
        <input className="dk-field" placeholder="Search backups" aria-label="Search backups" value={search} onChange={(e) => setSearch(e.target.value)} />
        <span className="dk-grow" title={status?.tip}>
          {status?.text}
        </span>
        <span>
          {plural(backups?.length ?? 0, "backup")} · {formatBytes(totalSize)}
        </span>
      </div>
      <FooterButtons>
        <button type="button" className="bl-btn bl-btn--wide" onClick={readBackups}>
          Refresh
        </button>
      </FooterButtons>
      {dialog?.kind === "restore" && (
        <Modal
          title="Restore as a new project"
          icon="assets/compressed.svg"
          onClose={() => setDialog(null)}
          footer={
            <>
              <button type="button" className="nrv-btn" onClick={() => setDialog(null)}>
                Cancel
              </button>
              <button
                type="button"
                className="nrv-btn nrv-btn--primary"
                disabled={!!job}
                onClick={() => {
                  setDialog(null);
                  void restore(dialog.name, dialog.projectName);
                }}
              >
                Restore
              </button>
            </>
          }
        >
          <label className="name-prompt-label" htmlFor="restore-name">
            Name the new project
          </label>
          <input id="restore-name" className="name-prompt-input" autoFocus value={dialog.projectName} onChange={(e) => setDialog({ ...dialog, projectName: e.target.value })} />
          <p className="nrv-hint">The original is left as it is. The new project gets the history and files; members and locks start empty.</p>
        </Modal>
      )}
      {dialog?.kind === "delete" && (
        <Modal
          title="Delete this backup?"
          icon="assets/delete.svg"
          onClose={() => setDialog(null)}
          footer={
            <>
              <button type="button" className="nrv-btn" onClick={() => setDialog(null)}>
                Cancel
              </button>
              <button type="button" className="nrv-btn nrv-btn--danger" disabled={dialog.typed !== dialog.name} onClick={() => void remove(dialog.name)}>
                Delete for good
              </button>
            </>
          }
        >
          <p>
            <b>{dialog.name}</b> will be deleted from the server. Type its name to delete it.
          </p>
          <input className="name-prompt-input" autoFocus aria-label="Type the backup name" value={dialog.typed} onChange={(e) => setDialog({ ...dialog, typed: e.target.value })} />
        </Modal>
      )}
    </div>
  );
}
