// Signing in: probe the server, walk through trust, first-admin setup and the device limit, then sign in.
import { useCallback, useRef, useState, type KeyboardEvent } from "react";
import { useAlive } from "../service/useAlive";
import { TooManyAttemptsBanner } from "../format/TooManyAttemptsBanner";
import { daemonOp } from "../service/daemon";
import { rejectionText, type PageError } from "../service/errors";
import { CheckBox } from "../ui/CheckBox";
import { Modal } from "../ui/Modal";
import { DeviceLimitDialog } from "./DeviceLimitDialog";
import { normaliseHandle } from "./handles";
import { IdentityChangedDialog } from "./IdentityChangedDialog";
import { SetupDialog } from "./SetupDialog";
import { waitSeconds, type LimitDevice, type ProbeAnswer, type SignInStep } from "./signInSteps";
import { TrustDialog } from "./TrustDialog";
import { useWait } from "./useWait";

interface Props {
  initialHost: string;
  initialHandle: string;
  onSignedIn(result: { setUp: boolean; origin: string }): void;
  onClose(): void;
}

export function SignInDialog({ initialHost, initialHandle, onSignedIn, onClose }: Props) {
  const [host, setHost] = useState(initialHost);
  const [handle, setHandle] = useState(initialHandle);
  // The password is kept out of the view's state: a field whose value the view sets also carries it as a
  // markup attribute, where a password must not be written. The typed text is held here, and put back into
  // the field when the form returns after a step.
  const password = useRef("");
  const passwordField = useRef<HTMLInputElement | null>(null);
  const showPassword = useCallback((field: HTMLInputElement | null) => {
    passwordField.current = field;
    if (field && field.value !== password.current) field.value = password.current;
  }, []);
  const [remember, setRemember] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [step, setStep] = useState<SignInStep>(null);
  const wait = useWait();
  // Once the dialog is closed, no further step is sent: a late answer neither probes, trusts nor signs in.
  // A sign-in already sent is still reported, since the service then is signed in.
  const open = useAlive();
  // The server of the sign-in the button started: the steps after a trust decision go on with it, even
  // when the field was edited meanwhile.
  const target = useRef("");
  // Counts the steps cancelled: a trust decision answering after its step was cancelled goes no further,
  // so the person who turned the server down is not signed in to it.
  const cancelled = useRef(0);
  const cancelStep = () => {
    cancelled.current++;
    setStep(null);
  };

  async function signIn(origin: string, afterTrust: boolean, replaceDevice?: string): Promise<void> {
    try {
      await daemonOp({
        op: "login",
        server: origin,
        handle: normaliseHandle(handle),
        password: password.current,
        remember,
        ...(replaceDevice !== undefined ? { replaceDevice } : {}),
      });
      // The password is not needed any more: the service keeps the sign-in.
      password.current = "";
      if (passwordField.current) passwordField.current.value = "";
      setStep(null);
      onSignedIn({ setUp: false, origin });
    } catch (reason) {
      if (!open.current) return;
      const e = reason as PageError;
      if (e.code === "throttled") {
        setStep(null);
        wait.start(waitSeconds(e.retryAfter));
      } else if (e.code === "device-limit") {
        setStep({ kind: "devices", origin, devices: Array.isArray(e.devices) ? (e.devices as LimitDevice[]) : [] });
      } else if ((e.code === "untrusted" || e.code === "identity-changed") && !afterTrust) {
        await probe(true);
      } else {
        setStep(null);
        setError(rejectionText(e));
      }
    }
  }

  async function probe(afterTrust: boolean): Promise<void> {
    let answer: ProbeAnswer;
    try {
      answer = await daemonOp<ProbeAnswer>({ op: "probe", server: target.current });
    } catch (reason) {
      setError(rejectionText(reason));
      return;
    }
    if (!open.current) return;
    if (answer.trust === "unknown") setStep({ kind: "trust", probe: answer });
    else if (answer.trust === "changed") setStep({ kind: "changed", probe: answer });
    else if (answer.info?.needsSetup === true) setStep({ kind: "setup", origin: answer.origin });
    else await signIn(answer.origin, afterTrust);
  }

  async function busyWhile(work: () => Promise<void>) {
    setBusy(true);
    try {
      await work();
    } finally {
      setBusy(false);
    }
  }

  function press() {
    if (busy || wait.left > 0 || host.trim() === "") return;
    setError(null);
    target.current = host.trim();
    void busyWhile(() => probe(false));
  }

  // A trust decision is sent once: the accept button stays on screen while it and the sign-in after it run.
  function trust(p: ProbeAnswer) {
    if (busy) return;
    const asked = cancelled.current;
    void busyWhile(async () => {
      try {
        await daemonOp({ op: "trust", server: p.origin, fingerprint: p.fingerprint });
      } catch (reason) {
        setStep(null);
        setError(rejectionText(reason));
        return;
      }
      if (!open.current || asked !== cancelled.current) return;
      setStep(null);
      await probe(true);
    });
  }

  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Enter") {
      e.preventDefault();
      press();
    }
  };

  if (step?.kind === "setup") {
    return <SetupDialog origin={step.origin} onDone={() => onSignedIn({ setUp: true, origin: step.origin })} onCancel={() => setStep(null)} />;
  }
  if (step?.kind === "trust") return <TrustDialog probe={step.probe} onAccept={() => trust(step.probe)} onCancel={cancelStep} />;
  if (step?.kind === "changed") {
    return <IdentityChangedDialog probe={step.probe} onAccept={() => trust(step.probe)} onCancel={cancelStep} />;
  }
  if (step?.kind === "devices") {
    return (
      <DeviceLimitDialog
        devices={step.devices}
        busy={busy}
        onReplace={(id) => void busyWhile(() => signIn(step.origin, true, id))}
        onCancel={() => setStep(null)}
      />
    );
  }

  const label = busy ? "Signing in…" : wait.left > 0 ? `Sign In · ${wait.left}s` : "Sign In";
  return (
    <Modal
      title="Sign In"
      icon="assets/globe.svg"
      onClose={onClose}
      className="app-modal--sheet app-modal--login"
      footer={
        <button type="button" className="nrv-btn nrv-btn--primary nrv-btn--default" disabled={wait.left > 0} onClick={press}>
          {label}
        </button>
      }
    >
      <div className="login-form" onKeyDown={onKey}>
        <p className="login-intro">Sign in to your studio's server to get started.</p>
        {wait.left > 0 && <TooManyAttemptsBanner seconds={wait.left} />}
        <input
          className="nrv-field"
          aria-label="Server (host:port)"
          placeholder="Server (host:port)"
          autoFocus
          spellCheck={false}
          value={host}
          onChange={(e) => setHost(e.target.value)}
        />
        <input
          className="nrv-field"
          aria-label="@username"
          placeholder="@username"
          spellCheck={false}
          value={handle}
          onFocus={() => handle === "" && setHandle("@")}
          onBlur={() => handle === "@" && setHandle("")}
          onChange={(e) => setHandle(e.target.value)}
        />
        <input
          ref={showPassword}
          className="nrv-field"
          type="password"
          aria-label="Password"
          placeholder="Password"
          onChange={(e) => (password.current = e.target.value)}
        />
        <div className="remember-row">
          <CheckBox checked={remember} onChange={setRemember}>
            Remember me
          </CheckBox>
        </div>
        <p className="remember-hint">This computer stays signed in; your password is not stored</p>
        {error && <p className="connection-card-error connection-card-error--flush">{error}</p>}
      </div>
    </Modal>
  );
}
