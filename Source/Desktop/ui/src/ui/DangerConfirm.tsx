import { useEffect, useRef } from "react";
import { ConfirmShell } from "./ConfirmShell";

interface Props {
  title?: string;
  text?: string;
  cancelLabel?: string;
  confirmLabel?: string;
  onCancel(): void;
  onConfirm(): void;
}

export function DangerConfirm({
  title = "Are you sure?",
  text,
  cancelLabel = "Go back",
  confirmLabel = "I am sure",
  onCancel,
  onConfirm,
}: Props) {
  const cancel = useRef<HTMLButtonElement>(null);
  useEffect(() => cancel.current?.focus(), []);
  return (
    <ConfirmShell
      variant="danger"
      onDismiss={onCancel}
      title={title}
      icon="assets/circle_exclaim.svg"
      color="red"
      actions={
        <>
          <button type="button" ref={cancel} className="nrv-btn" onClick={onCancel}>
            {cancelLabel}
          </button>
          <button type="button" className="nrv-btn nrv-btn--danger" onClick={onConfirm}>
            {confirmLabel}
          </button>
        </>
      }
    >
      {text && <p className="nrv-confirm-text">{text}</p>}
    </ConfirmShell>
  );
}
