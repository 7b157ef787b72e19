// Asks to install or update the command-line program that the engine plug-ins need.
import { useState } from "react";
import type { CliStatus } from "../state/engine";
import { engineCliInstall } from "../state/engine";
import { Modal } from "../ui/Modal";

interface Props {
  status: CliStatus | null;
  onClose(): void;
  // The program is now compatible: go on to the engine dialog.
  onReady(): void;
}

export function CliDialog({ status, onClose, onReady }: Props) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // Installed and going on to the engine dialog: a second Install would only install the program again.
  const [ready, setReady] = useState(false);
  const update = !!status?.found?.version && status.compatible !== true;
  const install = async () => {
    setBusy(true);
    setError(null);
    try {
      const answer = await engineCliInstall();
      if (answer?.compatible === true) {
        setBusy(false);
        setReady(true);
        onReady();
        return;
      }
      setError(
        answer?.shadowedBy
          ? `Installed, but the plugins still find ${answer.shadowedBy} first. Remove it, then try again.`
          : "The CLI was installed, but it doesn’t report a version that matches this app.",
      );
    } catch (e) {
      setError(String(e));
    }
    setBusy(false);
  };
  const close = () => !busy && onClose();
  return (
    <Modal
      title="Norvane CLI"
      className="engine-modal"
      onClose={close}
      footer={
        <>
          <button type="button" className="nrv-btn" disabled={busy} onClick={close}>
            Abort
          </button>
          <button type="button" className="nrv-btn nrv-btn--primary" disabled={busy || ready} onClick={install}>
            {busy ? "Installing…" : update ? "Update" : "Install"}
          </button>
        </>
      }
    >
      <div className="engine-body">
        <p>
          {update
            ? `Norvane engine integrations need a CLI that matches this app. The one at ${status?.found?.path ?? ""} is version ${status?.found?.version}. Would you like to update it now?`
            : "Norvane engine integrations do not work without the CLI installed. Would you like to install that now?"}
        </p>
        {status?.installDir && <p className="dk-muted">It goes in {status.installDir}, and that folder is added to your PATH, as the Norvane CLI installer does.</p>}
        {status?.shadowedBy && <p className="engine-reason">Remove {status.shadowedBy} afterwards: the plugins look there first, so they would keep using it.</p>}
        {error && <p className="engine-error">{error}</p>}
      </div>
    </Modal>
  );
}
