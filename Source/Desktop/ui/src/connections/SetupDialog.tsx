import { useRef, useState, type KeyboardEvent, type RefObject } from "react";
import { TooManyAttemptsBanner } from "../format/TooManyAttemptsBanner";
import { daemonOp } from "../service/daemon";
import { rejectionText, type PageError } from "../service/errors";
import { CheckBox } from "../ui/CheckBox";
import { Modal } from "../ui/Modal";
import { normaliseHandle } from "./handles";
import { waitSeconds } from "./signInSteps";
import { useWait } from "./useWait";

interface Props {
  origin: string;
  onDone(): void;
  onCancel(): void;
}

export function SetupDialog({ origin, onDone, onCancel }: Props) {
  const [form, setForm] = useState({ code: "", handle: "", remember: true });
  // The passwords are read when the button is pressed, not held by the view: a field whose value the view
  // sets also carries it as a markup attribute, where a password must not be written.
  const password = useRef<HTMLInputElement>(null);
  const again = useRef<HTMLInputElement>(null);
  const typed = (field: RefObject<HTMLInputElement | null>) => field.current?.value ?? "";
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const wait = useWait();
  const edit = (patch: Partial<typeof form>) => {
    setForm((f) => ({ ...f, ...patch }));
    setError(null);
  };

  async function submit() {
    if (busy || wait.left > 0) return;
    if (typed(password) !== typed(again)) {
      setError("The passwords don't match.");
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await daemonOp({
        op: "setup",
        server: origin,
        code: form.code.trim(),
        handle: normaliseHandle(form.handle),
        password: typed(password),
        remember: form.remember,
      });
      onDone();
    } catch (reason) {
      const e = reason as PageError;
      if (e.code === "throttled") wait.start(waitSeconds(e.retryAfter));
      else if (e.code === "bad-setup-code") setError("That setup code isn't right. Check the code in the server's log.");
      else setError(rejectionText(e));
    } finally {
      setBusy(false);
    }
  }
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Enter") {
      e.preventDefault();
      void submit();
    }
  };

  return (
    <Modal
      title="Set up this server"
      icon="assets/globe.svg"
      onClose={onCancel}
      className="app-modal--sheet app-modal--login"
      footer={
        <>
          <button type="button" className="nrv-btn" onClick={onCancel}>
            Cancel
          </button>
          <button type="button" className="nrv-btn nrv-btn--primary nrv-btn--default" disabled={wait.left > 0} onClick={() => void submit()}>
            {wait.left > 0 ? `Set up and sign in · ${wait.left}s` : "Set up and sign in"}
          </button>
        </>
      }
    >
      <div className="login-form" onKeyDown={onKey}>
        <p className="login-intro">
          This server has no accounts yet. Enter the setup code it printed when it started; you'll be its first admin.
        </p>
        {wait.left > 0 && <TooManyAttemptsBanner seconds={wait.left} />}
        <input className="nrv-field login-code" aria-label="Setup code" placeholder="Setup code" autoFocus value={form.code} onChange={(e) => edit({ code: e.target.value })} />
        <input className="nrv-field" aria-label="Your handle" placeholder="Your handle" value={form.handle} onChange={(e) => edit({ handle: e.target.value })} />
        <input ref={password} className="nrv-field" type="password" aria-label="Password" placeholder="Password" onChange={() => setError(null)} />
        <input ref={again} className="nrv-field" type="password" aria-label="Password again" placeholder="Password again" onChange={() => setError(null)} />
        <div className="remember-row">
          <CheckBox checked={form.remember} onChange={(remember) => edit({ remember })}>
            Remember me on this computer
          </CheckBox>
        </div>
        {error && <p className="connection-card-error connection-card-error--flush">{error}</p>}
      </div>
    </Modal>
  );
}
