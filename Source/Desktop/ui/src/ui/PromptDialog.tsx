// One text field with validation and an asynchronous submit.
import { useEffect, useId, useRef, useState } from "react";
import { ConfirmShell } from "./ConfirmShell";
import type { StateColour } from "./stateColours";

export type SubmitAnswer = { ok: true } | { ok?: false; error?: string };

interface Props {
  icon?: string;
  color?: StateColour;
  title?: string;
  text?: string;
  label?: string;
  initialValue?: string;
  confirmLabel?: string;
  validate?(value: string): string | null | undefined;
  onSubmit(value: string): Promise<SubmitAnswer> | SubmitAnswer;
  onCancel(): void;
}

export function PromptDialog(props: Props) {
  const { icon, color = "grey", title, text, label, initialValue = "", confirmLabel = "Create", validate, onSubmit, onCancel } = props;
  const [value, setValue] = useState(initialValue);
  const [busy, setBusy] = useState(false);
  const [submitError, setSubmitError] = useState<string | null>(null);
  const field = useRef<HTMLInputElement>(null);
  const id = useId();

  useEffect(() => {
    field.current?.focus();
    field.current?.select();
  }, []);

  const validation = validate ? (validate(value) ?? null) : null;
  const shown = submitError ?? (value.trim() !== "" ? validation : null);
  const canSubmit = !validation && !busy;

  async function submit() {
    if (!canSubmit) return;
    setBusy(true);
    let error: string | null = null;
    try {
      const answer = await onSubmit(value.trim());
      if (!answer?.ok) error = (answer as { error?: string })?.error || "That didn't work.";
    } catch (e) {
      error = (e as { message?: string })?.message || "That didn't work.";
    }
    setBusy(false);
    if (error) {
      setSubmitError(error);
      field.current?.focus();
    }
  }

  return (
    <ConfirmShell
      variant="prompt"
      onDismiss={onCancel}
      title={title}
      icon={icon}
      color={color}
      actions={
        <>
          <button type="button" className="nrv-btn" disabled={busy} onClick={onCancel}>
            Cancel
          </button>
          <button type="button" className="nrv-btn nrv-btn--primary nrv-btn--default" disabled={!canSubmit} onClick={submit}>
            {confirmLabel}
          </button>
        </>
      }
    >
      {text && <p className="nrv-confirm-text">{text}</p>}
      <div className="nrv-prompt-field">
        {label && (
          <label className="nrv-prompt-label" htmlFor={id}>
            {label}
          </label>
        )}
        <input
          id={id}
          ref={field}
          className="nrv-field nrv-prompt-input"
          value={value}
          onChange={(e) => {
            setValue(e.target.value);
            setSubmitError(null);
          }}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              void submit();
            }
          }}
        />
        <p className={`nrv-prompt-error${shown ? "" : " nrv-prompt-error--hidden"}`} role="alert">
          {shown || " "}
        </p>
      </div>
    </ConfirmShell>
  );
}
