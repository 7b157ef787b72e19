// One revision: who submitted it, when, its description and its changed files; a file's graph, or a
// rollback of the selected files to this revision.
import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { formatIsoTime } from "../format/format";
import { UserAvatar } from "../format/UserAvatar";
import { rejectionText } from "../service/errors";
import { usePeople } from "../state/PeopleProvider";
import { DangerConfirm } from "../ui/DangerConfirm";
import { Modal } from "../ui/Modal";
import { changeClass, changeLabel } from "../submit/changeWords";
import { rollbackConfirmText, type RevisionDetails } from "./historyRules";

const ROW_HEIGHT = 22;
const OVERSCAN = 8;
const DEFAULT_VIEW = 220;

interface Props {
  revision: RevisionDetails;
  onClose(): void;
  onShowInGraph(path: string): void;
  onRollBack(paths: string[], revision: number): Promise<void>;
  initiallySelected?: string[];
}

export function RevisionDialog({ revision, onClose, onShowInGraph, onRollBack, initiallySelected }: Props) {
  const { getUser, server } = usePeople();
  const user = getUser(revision.author);
  const [selected, setSelected] = useState<Set<string>>(() => new Set(initiallySelected ?? []));
  const [focused, setFocused] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const list = useRef<HTMLDivElement>(null);
  const [scroll, setScroll] = useState(0);
  const [viewHeight, setViewHeight] = useState(DEFAULT_VIEW);
  const paths = revision.changes.map((c) => c.path);
  // As in the file tree: until a row is focused (or when it has gone), the focus is on the first selected
  // row, else the first row, so the keys start from the row the dialog was opened for.
  const focusedPath = focused !== null && paths.includes(focused) ? focused : (paths.find((p) => selected.has(p)) ?? paths[0] ?? null);

  useLayoutEffect(() => {
    if (list.current && list.current.clientHeight > 0) setViewHeight(list.current.clientHeight);
  }, []);
  useEffect(() => {
    if (focused === null) return;
    const index = paths.indexOf(focused);
    const el = list.current;
    if (!el || index < 0) return;
    const top = index * ROW_HEIGHT;
    if (top < el.scrollTop) el.scrollTop = top;
    else if (top + ROW_HEIGHT > el.scrollTop + el.clientHeight) el.scrollTop = top + ROW_HEIGHT - el.clientHeight;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [focused]);

  const toggle = (path: string) =>
    setSelected((s) => {
      const next = new Set(s);
      if (next.has(path)) next.delete(path);
      else next.add(path);
      return next;
    });
  const click = (e: MouseEvent, path: string) => {
    setFocused(path);
    if (e.ctrlKey || e.metaKey) toggle(path);
    else setSelected(new Set([path]));
  };
  const onKey = (e: KeyboardEvent) => {
    if (confirming || paths.length === 0) return;
    const index = focusedPath === null ? -1 : paths.indexOf(focusedPath);
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const next = Math.min(paths.length - 1, Math.max(0, index + (e.key === "ArrowDown" ? 1 : -1)));
      setFocused(paths[next]);
    } else if ((e.key === " " || e.code === "Space") && focusedPath !== null) {
      e.preventDefault();
      setFocused(focusedPath);
      toggle(focusedPath);
    } else if (e.key === "Enter" && focusedPath !== null) {
      e.preventDefault();
      setFocused(focusedPath);
      setSelected(new Set([focusedPath]));
    }
  };

  async function rollBack() {
    setConfirming(false);
    setBusy(true);
    setError(null);
    try {
      // Only rows of this revision's list: a path selected when the dialog opened may not be among them.
      await onRollBack(paths.filter((p) => selected.has(p)), revision.revision);
    } catch (reason) {
      setError(rejectionText(reason));
    } finally {
      setBusy(false);
    }
  }

  const first = Math.max(0, Math.floor(scroll / ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(revision.changes.length, Math.ceil((scroll + viewHeight) / ROW_HEIGHT) + OVERSCAN);
  const chosen = paths.filter((p) => selected.has(p));
  return (
    <Modal
      title={`Revision ${revision.revision}`}
      icon="assets/history.svg"
      onClose={onClose}
      className="app-modal--revision"
      footer={
        <>
          {error && <span className="nrv-hint nrv-hint--warning">{error}</span>}
          <span className="dk-grow" />
          <button
            type="button"
            className="nrv-btn"
            disabled={chosen.length !== 1}
            onClick={() => {
              onShowInGraph(chosen[0]);
              onClose();
            }}
          >
            Show in graph view
          </button>
          <button type="button" className="nrv-btn nrv-btn--danger" disabled={chosen.length === 0 || busy} onClick={() => setConfirming(true)}>
            Revert selected files
          </button>
        </>
      }
      overlay={
        confirming && (
          <DangerConfirm
            text={rollbackConfirmText(chosen.length, revision.revision)}
            onCancel={() => setConfirming(false)}
            onConfirm={() => void rollBack()}
          />
        )
      }
    >
      <div className="revision-modal-header">
        <UserAvatar server={server} handle={revision.author} hasAvatar={user.hasAvatar === true} size={34} />
        <div className="revision-modal-identity">
          <div className="revision-modal-name">{user.displayName}</div>
          <div className="revision-modal-email">{user.username}</div>
        </div>
        <div className="nrv-meta">
          <div className="nrv-meta-item">
            <span className="nrv-meta-label">Revision</span>
            <span className="nrv-meta-value">{revision.revision}</span>
          </div>
          <div className="nrv-meta-item">
            <span className="nrv-meta-label">Date</span>
            <span className="nrv-meta-value">{formatIsoTime(revision.date)}</span>
          </div>
          <div className="nrv-meta-item">
            <span className="nrv-meta-label">Files changed</span>
            <span className="nrv-meta-value">{revision.changes.length}</span>
          </div>
        </div>
      </div>
      <textarea className="nrv-field revision-modal-description" readOnly value={revision.description} aria-label="Description" />
      <div className="revision-modal-files">
        <div
          ref={list}
          className="revision-file-list"
          role="listbox"
          aria-multiselectable="true"
          tabIndex={0}
          onKeyDown={onKey}
          onScroll={(e) => setScroll(e.currentTarget.scrollTop)}
        >
          {/* The spacer keeps the height of every row, drawn or not, inside a list laid out as a column. */}
          <div style={{ height: revision.changes.length * ROW_HEIGHT, flexShrink: 0, position: "relative" }}>
            {revision.changes.slice(first, last).map((c, i) => {
              const classes = [
                "revision-file-row",
                `revision-file-row--${changeClass(c.change)}`,
                selected.has(c.path) ? "revision-file-row--selected" : "",
                focusedPath === c.path ? "revision-file-row--focused" : "",
              ];
              return (
                <button
                  type="button"
                  key={c.path}
                  role="option"
                  aria-selected={selected.has(c.path)}
                  tabIndex={-1}
                  className={classes.filter(Boolean).join(" ")}
                  style={{ position: "absolute", top: (first + i) * ROW_HEIGHT, left: 0, right: 0 }}
                  onClick={(e) => click(e, c.path)}
                >
                  <img className="revision-file-icon" src="assets/file.svg" alt="" />
                  <span className="revision-file-path" title={c.from ? `${c.from} → ${c.path}` : c.path}>
                    {c.path}
                  </span>
                  <span className="revision-file-type">({changeLabel(c.change)})</span>
                </button>
              );
            })}
          </div>
        </div>
      </div>
    </Modal>
  );
}
