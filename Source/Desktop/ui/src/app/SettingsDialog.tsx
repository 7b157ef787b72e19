import { useEffect, useRef, useState, type ReactNode } from "react";
import { engineCliInstall, engineCliStatus, type CliStatus } from "../state/engine";
import { tellLateFailure } from "../service/lateFailure";
import { useAlive } from "../service/useAlive";
import { THEMES } from "../state/settings";
import { useSettings } from "../state/SettingsProvider";
import { Modal } from "../ui/Modal";
import type { DialogProps } from "./dialogs";

// A row with a switch: the whole row is its label, so a click anywhere on it switches.
function SwitchRow({ id, label, checked, onChange }: { id: string; label: string; checked: boolean; onChange(v: boolean): void }) {
  return (
    <label className="settings-row settings-row--toggle" htmlFor={id}>
      <span className="settings-row-label">{label}</span>
      <span className="nrv-toggle">
        <input id={id} type="checkbox" role="switch" checked={checked} onChange={(e) => onChange(e.target.checked)} />
        <span className="nrv-toggle-track" />
      </span>
    </label>
  );
}

function ActionRow({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="settings-row settings-row--action">
      <span className="settings-row-label">{label}</span>
      {children}
    </div>
  );
}

const failureText = (e: unknown) => (e as { message?: string })?.message ?? String(e);

// The installation under way, for the page: a row shown while it runs (the dialog closed and opened
// again) follows it rather than start another, and once no row is shown its failure is a page notice.
let installation: Promise<CliStatus | null> | null = null;
let rowsShown = 0;

function startInstallation(): Promise<CliStatus | null> {
  const run = engineCliInstall().then((answer) => answer ?? null);
  installation = run;
  run.then(
    () => {},
    (e) => rowsShown === 0 && tellLateFailure("Installing the command-line program", { message: failureText(e) }),
  );
  void run.catch(() => {}).finally(() => installation === run && (installation = null));
  return run;
}

function CliRow() {
  const [status, setStatus] = useState<CliStatus | null>(null);
  const [busy, setBusy] = useState(installation !== null);
  const [error, setError] = useState<string | null>(null);
  const alive = useAlive();
  // Once an installation has answered, the status asked when the row was shown is older news.
  const installed = useRef(false);
  const follow = async (run: Promise<CliStatus | null>) => {
    setBusy(true);
    setError(null);
    try {
      const answer = await run;
      if (!alive.current) return;
      installed.current = true;
      setStatus(answer);
    } catch (e) {
      if (!alive.current) return;
      setError(failureText(e));
    }
    setBusy(false);
  };
  useEffect(() => {
    rowsShown += 1;
    let shown = true;
    engineCliStatus().then(
      (s) => shown && !installed.current && setStatus(s ?? null),
      () => {},
    );
    if (installation) void follow(installation);
    return () => {
      shown = false;
      rowsShown -= 1;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const install = () => void follow(installation ?? startInstallation());
  return (
    <>
      <ActionRow label="Command-line program">
        <button type="button" className="nrv-btn" disabled={busy} onClick={install}>
          {busy ? "Installing…" : status?.found ? "Reinstall CLI" : "Install CLI"}
        </button>
      </ActionRow>
      {error && <p className="settings-hint settings-error">{error}</p>}
    </>
  );
}

export function SettingsDialog({ onClose, onResetWindows }: DialogProps) {
  const s = useSettings();
  return (
    <Modal
      title="Settings"
      icon="assets/circle_wrench.svg"
      onClose={onClose}
      className="settings-dialog"
      footer={
        <button type="button" className="nrv-btn nrv-btn--primary" onClick={onClose}>
          Done
        </button>
      }
    >
      <section className="settings-section">
        <h3 className="settings-section-title">Appearance</h3>
        <div className="settings-row">
          <label className="settings-row-label" htmlFor="set-theme">
            App theme
          </label>
          <select id="set-theme" className="settings-select" value={s.appTheme} onChange={(e) => s.setAppTheme(e.target.value)}>
            {THEMES.map((t) => (
              <option key={t.value} value={t.value}>
                {t.label}
              </option>
            ))}
          </select>
        </div>
        <SwitchRow id="set-server-names" label="Show server names" checked={s.showServerNames} onChange={s.setShowServerNames} />
        <SwitchRow id="set-member-zones" label="Show member timezones" checked={s.showMemberTimezones} onChange={s.setShowMemberTimezones} />
        <SwitchRow id="set-hints" label="Button hints" checked={s.listChangesHint} onChange={s.setListChangesHint} />
        <ActionRow label="Window layout">
          <button
            type="button"
            className="nrv-btn"
            onClick={() => {
              onResetWindows();
              onClose();
            }}
          >
            Reset Windows
          </button>
        </ActionRow>
      </section>
      <section className="settings-section">
        <h3 className="settings-section-title">Advanced</h3>
        <SwitchRow id="set-warnings" label="Disable conflict/rollback warnings" checked={!s.warningsEnabled} onChange={(on) => s.setWarningsEnabled(!on)} />
        <SwitchRow id="set-unchecked" label="Allow editing files that aren't checked out" checked={s.allowUncheckedEdits} onChange={(v) => void s.setAllowUncheckedEdits(v)} />
        <SwitchRow id="set-ca" label="Don't trust certificate authorities" checked={s.caDisabled} onChange={(v) => void s.setCaDisabled(v)} />
        <CliRow />
        {s.daemonError && <p className="settings-hint settings-error">{s.daemonError}</p>}
      </section>
    </Modal>
  );
}
