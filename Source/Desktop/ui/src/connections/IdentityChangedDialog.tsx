import { useState } from "react";
import { Modal } from "../ui/Modal";
import type { ProbeAnswer } from "./signInSteps";

interface Props {
  probe: ProbeAnswer;
  onAccept(): void;
  onCancel(): void;
}

// Accepting a changed certificate takes two presses: the first arms the button, the second trusts.
export function IdentityChangedDialog({ probe, onAccept, onCancel }: Props) {
  const [armed, setArmed] = useState(false);
  return (
    <Modal
      title="Server identity changed"
      icon="assets/circle_exclaim.svg"
      onClose={onCancel}
      className="trust-dialog"
      footer={
        <>
          <button type="button" className="nrv-btn nrv-btn--danger" onClick={() => (armed ? onAccept() : setArmed(true))}>
            {armed ? `Yes, trust ${probe.fingerprint ?? ""}` : "Trust the new certificate…"}
          </button>
          <button type="button" className="nrv-btn nrv-btn--primary nrv-btn--default" autoFocus onClick={onCancel}>
            Close
          </button>
        </>
      }
    >
      <p>
        <strong>{probe.origin}</strong> presented a different certificate from the one this machine trusts.
      </p>
      <p className="nrv-meta-label">This machine trusts</p>
      <div className="trust-fingerprint">{probe.expected}</div>
      <p className="nrv-meta-label">The server presented</p>
      <div className="trust-fingerprint">{probe.fingerprint}</div>
      <p>
        A reinstalled server explains this, and so does someone intercepting the connection.{" "}
        <strong>Ask the server's admin before going on.</strong>
      </p>
    </Modal>
  );
}
