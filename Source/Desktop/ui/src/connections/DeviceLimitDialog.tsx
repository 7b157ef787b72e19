import { Modal } from "../ui/Modal";
import type { LimitDevice } from "./signInSteps";

interface Props {
  devices: LimitDevice[];
  busy: boolean;
  onReplace(id: string): void;
  onCancel(): void;
}

function checkouts(n: number): string {
  if (n <= 0) return "No files checked out";
  return `${n} ${n === 1 ? "file" : "files"} checked out`;
}

export function DeviceLimitDialog({ devices, busy, onReplace, onCancel }: Props) {
  return (
    <Modal title="Device limit reached" icon="assets/account.svg" onClose={onCancel} className="device-limit-dialog">
      <p className="device-modal-intro">
        Your account is signed in on as many devices as this server allows. Sign one out to use this one. Anything it had
        checked out is checked back in.
      </p>
      <div className="device-line-list">
        {devices.map((d) => (
          <div key={d.id} className="device-line">
            <div className="device-line-main">
              <div className="device-line-name">{d.name}</div>
              <div className={`device-line-checkouts${(d.locksHeld ?? 0) > 0 ? " device-line-checkouts--active" : ""}`}>
                {checkouts(d.locksHeld ?? 0)}
              </div>
            </div>
            <button
              type="button"
              className="nrv-btn"
              disabled={busy}
              aria-label={`Sign out ${d.name} and continue`}
              onClick={() => onReplace(d.id)}
            >
              Sign out
            </button>
          </div>
        ))}
      </div>
    </Modal>
  );
}
