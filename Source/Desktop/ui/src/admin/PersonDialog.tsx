// The dialog that adds or reinstates a person, or resets a password: a handle (unless fixed), the password
// twice and, when offered, the administrator choice.
import { useRef, useState, type RefObject } from "react";
import { rejectionText } from "../service/errors";
import { CheckBox } from "../ui/CheckBox";
import { Modal } from "../ui/Modal";
import { handleWithAt, personDialogProblem } from "./people";

export interface PersonAnswer {
  handle: string;
  password: string;
  admin: boolean;
}

interface Props {
  title: string;
  intro?: string;
  handleFixed?: string;
  confirmLabel: string;
  warning?: string;
  withAdmin?: boolean;
  adminFull?: string | null;
  onDone(answer: PersonAnswer): Promise<void>;
  onCancel(): void;
}

export function PersonDialog({ title, intro, handleFixed, confirmLabel, warning, withAdmin, adminFull, onDone, onCancel }: Props) {
  const [handle, setHandle] = useState("");
  // The passwords are read when the button is pressed, not held by the view: a field whose value the view
  // sets also carries it as a markup attribute, where a password must not be written.
  const passwordField = useRef<HTMLInputElement>(null);
  const againField = useRef<HTMLInputElement>(null);
  const [admin, setAdmin] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const fixed = handleFixed !== undefined;
  const newWords = fixed && !withAdmin;

  const confirm = async () => {
    if (busy) return;
    const typed = (field: RefObject<HTMLInputElement | null>) => field.current?.value ?? "";
    const password = typed(passwordField);
    const again = typed(againField);
    const problem = personDialogProblem(fixed, handle, password, again);
    if (problem) {
      setError(problem);
      return;
    }
    setError(null);
    setBusy(true);
    try {
      await onDone({ handle: handleWithAt(fixed ? handleFixed : handle), password, admin: adminFull ? false : admin });
    } catch (e) {
      setError(rejectionText(e));
      setBusy(false);
    }
  };

  return (
    <Modal
      title={title}
      icon="assets/account.svg"
      onClose={onCancel}
      footer={
        <>
          <button type="button" className="nrv-btn" onClick={onCancel}>
            Cancel
          </button>
          <button type="button" className="nrv-btn nrv-btn--primary nrv-btn--default" disabled={busy} onClick={() => void confirm()}>
            {confirmLabel}
          </button>
        </>
      }
    >
      <form
        className="login-form"
        onSubmit={(e) => {
          e.preventDefault();
          void confirm();
        }}
      >
        {intro && <p className="nrv-hint">{intro}</p>}
        {warning && <div className="banner banner--wait">{warning}</div>}
        {!fixed && <input autoFocus placeholder="@handle" aria-label="@handle" value={handle} onChange={(e) => setHandle(e.target.value)} />}
        <input
          type="password"
          autoFocus={fixed}
          placeholder={newWords ? "New password" : "Password"}
          aria-label={newWords ? "New password" : "Password"}
          ref={passwordField}
        />
        <input
          type="password"
          placeholder={newWords ? "New password again" : "Password again"}
          aria-label={newWords ? "New password again" : "Password again"}
          ref={againField}
        />
        {withAdmin && (
          <>
            <span title={adminFull ?? undefined}>
              <CheckBox checked={adminFull ? false : admin} disabled={!!adminFull} onChange={setAdmin}>
                Make them an admin
              </CheckBox>
            </span>
            {adminFull && <p className="nrv-hint">{adminFull}</p>}
          </>
        )}
        {error && <div className="connection-card-error connection-card-error--flush">{error}</div>}
        <button type="submit" hidden />
      </form>
    </Modal>
  );
}
