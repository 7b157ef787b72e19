import { useEffect, useRef, useState, type ReactNode } from "react";
import { engineCliInstall, engineCliStatus, type CliStatus } from "../state/engine";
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

function CliRow() {
  const [status, setStatus] = useState<CliStatus | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // Once an installation has answered, the status asked when the row was shown is older news.
  const installed = useRef(false);
  useEffect(() => {
    let alive = true;
    engineCliStatus().then(
      (s) => alive && !installed.current && setStatus(s ?? null),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, []);
  const install = async () => {
    setBusy(true);
    setError(null);
    try {
      const answer = await engineCliInstall();
      installed.current = true;
      setStatus(answer ?? null);
    } catch (e) {
      setError((e as { message?: string })?.message ?? String(e));
    }
    setBusy(false);
  };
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
