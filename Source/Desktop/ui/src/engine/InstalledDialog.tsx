// The installed plug-in's facts, and its removal.
import { useState } from "react";
import { engineRemove } from "../state/engine";
import { Modal } from "../ui/Modal";
import { failedResult, installedFacts, installedProject, resultOf, type ApplyResult, type EngineStatus } from "./engineRules";

interface Props {
  status: EngineStatus;
  workspace: string;
  onClose(): void;
  refresh(): Promise<unknown>;
}

export function InstalledDialog({ status, workspace, onClose, refresh }: Props) {
  const [asking, setAsking] = useState(false);
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<ApplyResult | null>(null);
  const project = installedProject(status);
  const dir = project?.installed?.dir ?? "";
  const done = result?.ok === true;

  const remove = async () => {
    setBusy(true);
    let answer: ApplyResult;
    try {
      answer = resultOf(await engineRemove(workspace, dir));
    } catch (e) {
      answer = failedResult(e);
    }
    setResult(answer);
    setBusy(false);
    setAsking(false);
    await refresh();
  };

  const close = () => !busy && onClose();
  const footer = asking ? (
    <>
      <button type="button" className="nrv-btn" disabled={busy} onClick={() => setAsking(false)}>
        Cancel
      </button>
      <button type="button" className="nrv-btn nrv-btn--danger" disabled={busy} onClick={remove}>
        {busy ? "Removing…" : "Remove plugin"}
      </button>
    </>
  ) : (
    <>
      {!done && (
        <button type="button" className="nrv-btn nrv-btn--danger" disabled={!project?.installed} onClick={() => setAsking(true)}>
          Remove
        </button>
      )}
      <button type="button" className="nrv-btn nrv-btn--primary" onClick={close}>
        Close
      </button>
    </>
  );
  return (
    <Modal title="Engine Integration" className="engine-modal" onClose={close} footer={footer}>
      <div className="engine-body">
        <dl className="engine-facts">
          {installedFacts(status).map(([term, value]) => (
            <div key={term} className="engine-fact">
              <dt>{term}</dt>
              <dd>{value}</dd>
            </div>
          ))}
        </dl>
        {status.reason && <p className="engine-reason">{status.reason}</p>}
        {asking && (
          <p className="engine-confirm">
            Remove the plugin? Files already submitted are marked for delete, and submitting that removes it for your team too.
            Anything not yet submitted is simply removed.
          </p>
        )}
        {result && <p className={result.ok ? "engine-result" : "engine-error"}>{result.message}</p>}
      </div>
    </Modal>
  );
}
