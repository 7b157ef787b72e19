import { useState, type KeyboardEvent } from "react";
import { rejectionText } from "../service/errors";
import { useAlive } from "../service/useAlive";
import { useCommand } from "../service/useApi";
import { Modal } from "../ui/Modal";

interface Props {
  handle: string;
  onClose(changed: boolean): void;
}

// The password goes through the command line "password", so the service's own rules and messages apply.
export function ChangePasswordDialog({ handle, onClose }: Props) {
  const command = useCommand();
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [again, setAgain] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // Once closed, a late answer reports nothing: closing it already did, and another password dialog may
  // be open in its place by then.
  const open = useAlive();

  async function submit() {
    if (busy) return;
    if (next === "") return setError("Enter a new password.");
    if (next !== again) return setError("New passwords do not match.");
    setBusy(true);
    try {
      await command(["password", "--", handle], { env: { NORVANE_CURRENT_PASSWORD: current, NORVANE_NEW_PASSWORD: next } });
      if (open.current) onClose(true);
    } catch (reason) {
      if (!open.current) return;
      setError(rejectionText(reason));
      setBusy(false);
    }
  }
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Enter") {
      e.preventDefault();
      void submit();
    }
  };
  const field = (label: string, value: string, set: (v: string) => void, focus = false) => (
    <input
      className="nrv-field"
      type="password"
      aria-label={label}
      placeholder={label}
      autoFocus={focus}
      value={value}
      onChange={(e) => {
        set(e.target.value);
        setError(null);
      }}
    />
  );
  return (
    <Modal
      title="Change Password"
      icon="assets/account.svg"
      onClose={() => onClose(false)}
      className="change-password-dialog"
      footer={
        <button type="button" className="nrv-btn nrv-btn--primary nrv-btn--default" disabled={busy} onClick={() => void submit()}>
          {busy ? "Changing…" : "Change Password"}
        </button>
      }
    >
      <div className="login-form" onKeyDown={onKey}>
        {field("Current password", current, setCurrent, true)}
        {field("New password", next, setNext)}
        {field("Confirm new password", again, setAgain)}
        {error && <p className="connection-card-error connection-card-error--flush">{error}</p>}
      </div>
    </Modal>
  );
}
