// "Submit a new revision": what the server would accept of the scope, the files to send, the description.
import { useEffect, useMemo, useRef, useState } from "react";
import { argvOf, submitCommand } from "../files/commandLines";
import { formatLocalTime } from "../format/format";
import { daemonOp } from "../service/daemon";
import { useAlive } from "../service/useAlive";
import type { PageError } from "../service/errors";
import { notifyLimitHit } from "../service/limitSignal";
import { tellLateFailure } from "../service/lateFailure";
import { useCommand } from "../service/useApi";
import { useSessionServer } from "../state/SessionContext";
import { Modal } from "../ui/Modal";
import { changeClass, changeLabel, submitChangeWord } from "./changeWords";

export interface PreviewFile {
  path: string;
  change: string;
  from?: string | null;
  refused?: { reason?: string; code?: string } | null;
}

interface Result {
  revision: number | null;
  conflicts: { path: string; reason: string }[];
}

interface Props {
  root: string;
  scope: readonly string[];
  release: readonly string[];
  requireDescriptions: boolean;
  // The workspace's project, as a late failure names it once the panel shows another.
  project: string;
  // The workspace the panel shows now.
  shownRoot: { readonly current: string | null };
  onClose(revision: number | null): void;
  // A revision made while the dialog stays shown (it was asked for another scope by then).
  onSubmitted(revision: number): void;
}

export function orderPreview(files: readonly PreviewFile[]): PreviewFile[] {
  return [...files.filter((f) => !f.refused), ...files.filter((f) => f.refused)];
}

export function SubmitDialog({ root, scope, release, requireDescriptions, project, shownRoot, onClose, onSubmitted }: Props) {
  // The dialog opens for the workspace shown and keeps it while the page may turn to another: its
  // submit speaks for the server it was opened on, not for the one shown when it answers. Asked again
  // for another workspace (the one shown by then), it speaks for that one's server.
  const sessionServer = useSessionServer();
  const [opened, setOpened] = useState(() => ({ root, server: sessionServer }));
  if (opened.root !== root) setOpened({ root, server: sessionServer });
  const server = opened.root === root ? opened.server : sessionServer;
  const command = useCommand(server);
  const [files, setFiles] = useState<PreviewFile[] | null>(null);
  const [selected, setSelected] = useState<ReadonlySet<string>>(new Set());
  const [description, setDescription] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [submitting, setSubmitting] = useState(false);
  const [result, setResult] = useState<Result | null>(null);
  const [shownAt] = useState(() => Date.now());
  const scopeKey = scope.join("\n");
  // A submit that answers after the dialog closed is not this dialog's to report: its close would end
  // whatever dialog the panel shows by then.
  const shown = useAlive();
  // Counts the scopes asked for: a submit answering once the dialog was asked for another scope is
  // not this one's to show either, only to tell.
  const asked = useRef(0);
  const previewed = useRef<string | null>(null);
  // Bumped when a submit for a scope before ends: the preview is asked again, without what it sent.
  const [again, setAgain] = useState(0);

  useEffect(() => {
    let live = true;
    const key = `${root}\n${scopeKey}`;
    // Asked again for the same scope (a submit for a scope before ended), the files the user unticked
    // stay unticked; a new scope starts with every file ticked.
    const unticked = new Set(previewed.current === key ? (files ?? []).filter((f) => !f.refused && !selected.has(f.path)).map((f) => f.path) : []);
    if (previewed.current !== key) {
      previewed.current = key;
      asked.current++;
      // A submit still running belongs to the scope before: this one is free to send its own.
      setSubmitting(false);
    }
    // A failure or a submit's result told for the scope before says nothing of this one; the revision
    // of a result no longer shown is still told.
    setFiles(null);
    setError(null);
    if (result?.revision != null) onSubmitted(result.revision);
    setResult(null);
    daemonOp<{ files?: PreviewFile[] }>({ op: "submitPreview", workspace: root, paths: [...scope] }).then(
      (answer) => {
        if (!live) return;
        const ordered = orderPreview(Array.isArray(answer?.files) ? answer.files : []);
        setFiles(ordered);
        setSelected(new Set(ordered.filter((f) => !f.refused && !unticked.has(f.path)).map((f) => f.path)));
      },
      (e: PageError) => {
        if (!live) return;
        setFiles([]);
        setError(e?.message ?? "The preview failed.");
      },
    );
    return () => {
      live = false;
    };
    // The scope's contents, not its identity.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [root, scopeKey, again]);

  const accepted = useMemo(() => (files ?? []).filter((f) => !f.refused), [files]);
  const allSelected = accepted.length > 0 && accepted.every((f) => selected.has(f.path));
  const count = accepted.filter((f) => selected.has(f.path)).length;
  const anyRefused = (files ?? []).some((f) => f.refused);

  const submit = async () => {
    if (count === 0 || submitting) return;
    const text = description.trim();
    if (requireDescriptions && text === "") {
      setError("This server needs a description for every revision.");
      return;
    }
    setError(null);
    setSubmitting(true);
    const mine = asked.current;
    const here = () => shown.current && asked.current === mine;
    try {
      const paths = accepted.filter((f) => selected.has(f.path)).map((f) => f.path);
      const answer = await command<{ revision?: number; conflicts?: { path: string; reason: string }[] }>(argvOf(submitCommand(paths, release, text)), { cwd: root });
      const conflicts = Array.isArray(answer?.conflicts) ? answer.conflicts : [];
      const revision = typeof answer?.revision === "number" ? answer.revision : null;
      // The dialog is gone: its revision is still told, so that the panel and its history hear of it.
      if (!shown.current) {
        if (revision !== null) onSubmitted(revision);
        return;
      }
      if (!here()) {
        // The dialog shows another scope now: the revision is told without closing it, and that
        // scope's preview is asked again, as the files sent may be in it.
        if (revision !== null) onSubmitted(revision);
        setAgain((n) => n + 1);
        return;
      }
      if (conflicts.length > 0) setResult({ revision, conflicts });
      else onClose(revision);
    } catch (e) {
      const error = e as PageError;
      if (here()) setError(error?.message ?? "The submit failed.");
      // The dialog is gone (or shows another scope): the page's notices are left to tell that nothing was
      // submitted, naming the project once the page has turned to another workspace.
      else tellLateFailure("The submit", error, server, shownRoot.current === root ? null : `The submit in ${project}`);
      notifyLimitHit();
    } finally {
      if (asked.current === mine) setSubmitting(false);
    }
  };

  const toggle = (path: string) =>
    setSelected((s) => {
      const next = new Set(s);
      if (next.has(path)) next.delete(path);
      else next.add(path);
      return next;
    });

  // While a submit runs, the files and the description stay as they were sent: the rows, the select toggle
  // and the field are held, so what the dialog shows (and counts after a result) is what went.
  const changed = result ? count - result.conflicts.length : count;
  // Left without "Done", the dialog closes without a revision; one its result shows is told all the same.
  const leave = () => {
    if (result?.revision != null) onSubmitted(result.revision);
    onClose(null);
  };
  return (
    <Modal
      title="Submit a new revision"
      icon="assets/submit.svg"
      className="app-modal--revision"
      onClose={leave}
      footer={
        result ? (
          <button type="button" className="nrv-btn nrv-btn--primary nrv-btn--default" onClick={() => onClose(result.revision)}>
            Done
          </button>
        ) : (
          <>
            <button
              type="button"
              className="nrv-btn"
              disabled={submitting}
              onClick={() => setSelected(allSelected ? new Set() : new Set(accepted.map((f) => f.path)))}
            >
              {allSelected ? "Deselect All" : "Select All"}
            </button>
            <button type="button" className="nrv-btn nrv-btn--primary nrv-btn--default" disabled={count === 0 || submitting} onClick={submit}>
              {submitting ? "Submitting…" : `Submit ${count} ${count === 1 ? "file" : "files"}`}
            </button>
          </>
        )
      }
    >
      <div className="nrv-meta nrv-meta--alone">
        {result && (
          <div className="nrv-meta-item">
            <span className="nrv-meta-label">Revision</span>
            <span className="nrv-meta-value">{result.revision ?? ""}</span>
          </div>
        )}
        <div className="nrv-meta-item">
          <span className="nrv-meta-label">Date</span>
          <span className="nrv-meta-value">{formatLocalTime(shownAt)}</span>
        </div>
        <div className="nrv-meta-item">
          <span className="nrv-meta-label">Files changed</span>
          <span className="nrv-meta-value">
            {changed}/{files?.length ?? 0}
          </span>
        </div>
      </div>
      <textarea
        className="nrv-field"
        rows={3}
        placeholder="Enter a description of your changes"
        value={description}
        readOnly={result !== null || submitting}
        onChange={(e) => setDescription(e.target.value)}
      />
      <div className="revision-modal-files">
        {result ? (
          <>
            <p className="nrv-hint nrv-hint--warning">Submitted revision {result.revision}. These stayed in your changelist:</p>
            <div className="revision-file-list">
              {result.conflicts.map((c) => (
                <div key={c.path} className="revision-file-row submit-file-row--refused">
                  <img className="revision-file-icon" src="assets/file.svg" alt="" />
                  <span className="revision-file-path">{c.path}</span>
                  <div className="submit-file-reason">{c.reason}</div>
                </div>
              ))}
            </div>
          </>
        ) : files === null ? (
          <p className="nrv-hint">Asking the server what it would accept…</p>
        ) : files.length === 0 && !error ? (
          <p className="nrv-hint">Nothing here to submit: these files have no changes.</p>
        ) : (
          <div className="revision-file-list">
            {files.map((f) => {
              const word = submitChangeWord(f.change);
              const on = selected.has(f.path);
              return (
                <button
                  key={f.path}
                  type="button"
                  disabled={!!f.refused || submitting}
                  className={`revision-file-row revision-file-row--${changeClass(word)} ${on ? "revision-file-row--selected" : "submit-file-row--excluded"}${f.refused ? " submit-file-row--refused" : ""}`}
                  onClick={() => toggle(f.path)}
                >
                  <img className="revision-file-icon" src="assets/file.svg" alt="" />
                  <span className="revision-file-path">{f.from ? `${f.from} → ${f.path}` : f.path}</span>
                  <span className="revision-file-type">({changeLabel(word)})</span>
                  {f.refused && <div className="submit-file-reason">{f.refused.reason ?? ""}</div>}
                </button>
              );
            })}
          </div>
        )}
      </div>
      {!result && count > 0 && release.length > 0 && (
        <p className="nrv-hint">{release.length === 1 ? "1 checked-out file has" : `${release.length} checked-out files have`} no changes and will be released.</p>
      )}
      {!result && anyRefused && <p className="nrv-hint">Greyed-out files stay in your changelist; the reason is under each.</p>}
      {error && <p className="nrv-hint nrv-hint--warning">{error}</p>}
    </Modal>
  );
}
