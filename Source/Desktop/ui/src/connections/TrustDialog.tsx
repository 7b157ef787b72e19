import { Modal } from "../ui/Modal";
import { hostWithoutScheme } from "./handles";
import type { ProbeAnswer } from "./signInSteps";

interface Props {
  probe: ProbeAnswer;
  onAccept(): void;
  onCancel(): void;
}

export function TrustDialog({ probe, onAccept, onCancel }: Props) {
  return (
    <Modal
      title="Trust this server?"
      icon="assets/fingerprint.svg"
      onClose={onCancel}
      className="trust-dialog"
      footer={
        <>
          <button type="button" className="nrv-btn" onClick={onCancel}>
            Cancel
          </button>
          <button type="button" className="nrv-btn nrv-btn--primary nrv-btn--default" autoFocus onClick={onAccept}>
            Trust and connect
          </button>
        </>
      }
    >
      <p>
        First connection to <strong>{hostWithoutScheme(probe.origin)}</strong>. Check that this fingerprint matches the one
        the server printed when it started:
      </p>
      <div className="trust-fingerprint">{probe.fingerprint}</div>
      <p className="trust-details">
        {probe.subject} · valid {probe.notBefore} to {probe.notAfter}
      </p>
      <p>If it matches, this identity is remembered and every later connection is checked against it.</p>
    </Modal>
  );
}
