import { useRef, useState, type KeyboardEvent, type RefObject } from "react";
import { rejectionText } from "../service/errors";
import { tellLateFailure } from "../service/lateFailure";
import { useAlive } from "../service/useAlive";
import { useCommand } from "../service/useApi";
import { useSession } from "../state/SessionProvider";
import { Modal } from "../ui/Modal";

interface Props {
  handle: string;
  onClose(changed: boolean): void;
}

// The password goes through the command line "password", so the service's own rules and messages apply.
export function ChangePasswordDialog({ handle, onClose }: Props) {
  const command = useCommand();
  const { server } = useSession();
  // The fields are read when the button is pressed, not held by the view: a field whose value the view sets
  // also carries it as a markup attribute, where a password must not be written.
  const current = useRef<HTMLInputElement>(null);
  const next = useRef<HTMLInputElement>(null);
  const again = useRef<HTMLInputElement>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // Once closed, a late answer leaves the dialogs alone: another password dialog may be open in its place
  // by then. A late failure is told by the page's notices, so the password is not taken as changed.
  const open = useAlive();

  async function submit() {
    if (busy) return;
    const typed = (field: RefObject<HTMLInputElement | null>) => field.current?.value ?? "";
    if (typed(next) === "") return setError("Enter a new password.");
    if (typed(next) !== typed(again)) return setError("New passwords do not match.");
    setBusy(true);
    try {
      await command(["password", "--", handle], {
        env: { NORVANE_CURRENT_PASSWORD: typed(current), NORVANE_NEW_PASSWORD: typed(next) },
      });
      if (open.current) onClose(true);
    } catch (reason) {
      if (!open.current) return tellLateFailure("Changing the password", reason, server);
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
  const field = (label: string, ref: RefObject<HTMLInputElement | null>, focus = false) => (
    <input
      ref={ref}
      className="nrv-field"
      type="password"
      aria-label={label}
      placeholder={label}
      autoFocus={focus}
      onChange={() => setError(null)}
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
        {field("Current password", current, true)}
        {field("New password", next)}
        {field("Confirm new password", again)}
        {error && <p className="connection-card-error connection-card-error--flush">{error}</p>}
      </div>
    </Modal>
  );
}
