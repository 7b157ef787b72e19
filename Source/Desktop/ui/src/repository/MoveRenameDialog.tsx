// Moves or renames one file or folder inside the project; what is typed is checked as it is typed.
import { useEffect, useMemo, useRef, useState } from "react";
import { checkMovePath, folderSuggestions } from "../files/nameChecks";
import { Modal } from "../ui/Modal";

interface Props {
  currentPath: string;
  isFolder: boolean;
  existingPaths: ReadonlySet<string>;
  existingFolders: ReadonlySet<string>;
  busy: boolean;
  onConfirm(path: string): void;
  onCancel(): void;
}

// The base name of the last segment: up to its last dot, unless that dot starts the name.
export function baseNameRange(path: string): [number, number] {
  const start = path.lastIndexOf("/") + 1;
  const dot = path.lastIndexOf(".");
  return [start, dot > start ? dot : path.length];
}

export function MoveRenameDialog({ currentPath, isFolder, existingPaths, existingFolders, busy, onConfirm, onCancel }: Props) {
  const [text, setText] = useState(currentPath);
  const field = useRef<HTMLInputElement>(null);
  // One move dialog is open at a time.
  const id = "move-rename-input";
  useEffect(() => {
    const el = field.current;
    if (!el) return;
    el.focus();
    el.setSelectionRange(...baseNameRange(currentPath));
  }, [currentPath]);

  const check = useMemo(() => checkMovePath(text, currentPath, existingPaths, existingFolders, isFolder), [text, currentPath, existingPaths, existingFolders, isFolder]);
  const suggestions = useMemo(() => folderSuggestions(text, existingFolders, 6), [text, existingFolders]);
  // Only its own move holds the dialog: one opened while another command runs can still be left.
  const [sent, setSent] = useState(false);
  const holding = sent && busy;
  const confirm = () => {
    if (!check.ok || busy) return;
    setSent(true);
    onConfirm(check.path);
  };
  const cancel = () => {
    if (!holding) onCancel();
  };
  const lastSegment = text.slice(text.lastIndexOf("/") + 1);

  return (
    <Modal
      title={isFolder ? "Move or Rename Folder" : "Move or Rename"}
      icon="assets/move_or_rename.svg"
      onClose={cancel}
      footer={
        <div className="name-prompt-actions">
          <button type="button" className="nrv-btn" disabled={holding} onClick={cancel}>
            Cancel
          </button>
          <button type="button" className={`nrv-btn${check.ok && !busy ? " nrv-btn--primary nrv-btn--default" : ""}`} disabled={!check.ok || busy} onClick={confirm}>
            {busy ? "Working…" : "Confirm"}
          </button>
        </div>
      }
    >
      <form
        className="move-rename-form"
        onSubmit={(e) => {
          e.preventDefault();
          confirm();
        }}
      >
        <label className="name-prompt-label" htmlFor={id}>
          New path for this {isFolder ? "folder" : "file"}
        </label>
        <input id={id} ref={field} className="nrv-field name-prompt-input" value={text} onChange={(e) => setText(e.target.value)} spellCheck={false} />
        {suggestions.length > 0 && (
          <div className="move-rename-suggestions">
            {suggestions.map((f) => (
              <button
                key={f}
                type="button"
                className="move-rename-suggestion"
                onClick={() => {
                  setText(`${f}/${lastSegment}`);
                  field.current?.focus();
                }}
              >
                {f}/
              </button>
            ))}
          </div>
        )}
        {check.notice ? (
          <p className="name-prompt-hint">{check.notice}</p>
        ) : (
          isFolder && <p className="name-prompt-hint">Everything inside this folder moves with it.</p>
        )}
        {check.error && text !== currentPath && (
          <p className="name-prompt-error" role="alert">
            {check.error}
          </p>
        )}
      </form>
    </Modal>
  );
}
