import { useEffect, useState } from "react";
import { engineCliInstall, engineCliStatus, type CliStatus } from "../state/engine";
import { THEMES } from "../state/settings";
import { useSettings } from "../state/SettingsProvider";
import { Modal } from "../ui/Modal";
import { SettingRow } from "../ui/SettingRow";
import type { DialogProps } from "./dialogs";

function Switch({ id, checked, onChange }: { id: string; checked: boolean; onChange(v: boolean): void }) {
  return (
    <label className="nrv-toggle">
      <input id={id} type="checkbox" role="switch" checked={checked} onChange={(e) => onChange(e.target.checked)} />
      <span className="nrv-toggle-track" />
    </label>
  );
}

function CliRow() {
  const [status, setStatus] = useState<CliStatus | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let alive = true;
    engineCliStatus().then(
      (s) => alive && setStatus(s ?? null),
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
      setStatus((await engineCliInstall()) ?? null);
    } catch (e) {
      setError((e as { message?: string })?.message ?? String(e));
    }
    setBusy(false);
  };
  return (
    <SettingRow label="Command-line program">
      <button type="button" className="nrv-btn" disabled={busy} onClick={install}>
        {busy ? "Installing…" : status?.found ? "Reinstall CLI" : "Install CLI"}
      </button>
      {error && <p className="settings-error">{error}</p>}
    </SettingRow>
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
      <h3 className="settings-heading">Appearance</h3>
      <SettingRow label="App theme" htmlFor="set-theme">
        <select id="set-theme" className="nrv-select" value={s.appTheme} onChange={(e) => s.setAppTheme(e.target.value)}>
          {THEMES.map((t) => (
            <option key={t.value} value={t.value}>
              {t.label}
            </option>
          ))}
        </select>
      </SettingRow>
      <SettingRow label="Show server names" htmlFor="set-server-names">
        <Switch id="set-server-names" checked={s.showServerNames} onChange={s.setShowServerNames} />
      </SettingRow>
      <SettingRow label="Show member timezones" htmlFor="set-member-zones">
        <Switch id="set-member-zones" checked={s.showMemberTimezones} onChange={s.setShowMemberTimezones} />
      </SettingRow>
      <SettingRow label="Button hints" htmlFor="set-hints">
        <Switch id="set-hints" checked={s.listChangesHint} onChange={s.setListChangesHint} />
      </SettingRow>
      <SettingRow label="Window layout">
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
      </SettingRow>
      <h3 className="settings-heading">Advanced</h3>
      <SettingRow label="Disable conflict/rollback warnings" htmlFor="set-warnings">
        <Switch id="set-warnings" checked={!s.warningsEnabled} onChange={(on) => s.setWarningsEnabled(!on)} />
      </SettingRow>
      <SettingRow label="Allow editing files that aren't checked out" htmlFor="set-unchecked">
        <Switch id="set-unchecked" checked={s.allowUncheckedEdits} onChange={(v) => void s.setAllowUncheckedEdits(v)} />
      </SettingRow>
      <SettingRow label="Don't trust certificate authorities" htmlFor="set-ca">
        <Switch id="set-ca" checked={s.caDisabled} onChange={(v) => void s.setCaDisabled(v)} />
      </SettingRow>
      <CliRow />
      {s.daemonError && <p className="settings-error">{s.daemonError}</p>}
    </Modal>
  );
}
