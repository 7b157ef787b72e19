// A plain message of the engine integration.
import { Modal } from "../ui/Modal";

export function MessageDialog({ text, onClose }: { text: string; onClose(): void }) {
  return (
    <Modal
      title="Engine Integration"
      className="engine-modal"
      onClose={onClose}
      footer={
        <button type="button" className="nrv-btn nrv-btn--primary" onClick={onClose}>
          Close
        </button>
      }
    >
      <div className="engine-body">
        <p>{text}</p>
      </div>
    </Modal>
  );
}
