// The signed-in person's own profile on the session's server: name, status line, time zone, picture,
// and the way to change the password.
import { useEffect, useRef, useState } from "react";
import type { DialogProps } from "../app/dialogs";
import { forgetAvatar } from "../format/avatars";
import { nearestTimezone } from "../format/timezones";
import { TimezoneSelect } from "../format/TimezoneSelect";
import { UserAvatar } from "../format/UserAvatar";
import { rejectionText } from "../service/errors";
import { tellLateFailure } from "../service/lateFailure";
import { useAlive } from "../service/useAlive";
import { useApi } from "../service/useApi";
import { useSession, type Account } from "../state/SessionProvider";
import { Modal } from "../ui/Modal";
import { ChangePasswordDialog } from "./ChangePasswordDialog";
import { base64Of, squarePicture } from "./squarePicture";

interface Profile {
  displayName: string;
  statusLine: string;
  timezone: string;
}

function localZone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || "UTC";
  } catch {
    return "UTC";
  }
}

function profileOf(account: Account): Profile {
  return {
    displayName: account.displayName ?? "",
    statusLine: account.statusLine ?? "",
    timezone: account.timezone || nearestTimezone(localZone()),
  };
}

// Drawn afresh for each server and person: the form filled from one account is never saved to another.
export function AccountDialog({ onClose }: Pick<DialogProps, "onClose">) {
  const { server, handle } = useSession();
  return <AccountOfServer key={`${server ?? ""}\n${(handle ?? "").toLowerCase()}`} onClose={onClose} />;
}

function AccountOfServer({ onClose }: Pick<DialogProps, "onClose">) {
  const session = useSession();
  const api = useApi();
  const { account, signedIn } = session;
  const [profile, setProfile] = useState<Profile | null>(null);
  const [picture, setPicture] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [changing, setChanging] = useState(false);
  const chooser = useRef<HTMLInputElement>(null);
  // Counts the edits, so that a save answering after a later edit does not call that edit saved.
  const edits = useRef(0);
  const choices = useRef(0);
  // A save that fails after the dialog was closed is told by the page's notices, or it would pass for done.
  const open = useAlive();

  // Filled once, when the account is first known; later updates don't overwrite what is being edited.
  useEffect(() => {
    if (account && profile === null) setProfile(profileOf(account));
  }, [account, profile]);

  if (!signedIn) {
    return (
      <Modal title="Account" icon="assets/account.svg" onClose={onClose}>
        <p className="app-modal-placeholder">
          Accounts belong to a server, and you aren't signed in to one. Click the globe to sign in, then come back here.
        </p>
      </Modal>
    );
  }
  if (!account || !profile) return null;
  const handle = account.handle ?? session.handle ?? "";

  const edit = (patch: Partial<Profile>) => {
    setProfile({ ...profile, ...patch });
    edits.current += 1;
    setNote(null);
    setError(null);
  };

  async function choose(files: FileList | null) {
    const file = files?.[0];
    if (chooser.current) chooser.current.value = "";
    if (!file) return;
    // Only the file chosen last counts: an earlier, larger one may finish reading after it.
    const chosen = ++choices.current;
    try {
      const square = await squarePicture(file);
      if (chosen !== choices.current) return;
      setPicture(square);
      edits.current += 1;
      setNote(null);
    } catch (reason) {
      if (chosen === choices.current) setError(rejectionText(reason));
    }
  }

  async function save() {
    if (saving || !profile) return;
    setSaving(true);
    setError(null);
    const sent = picture;
    const editsSent = edits.current;
    const server = session.server;
    try {
      await api("PATCH", "/api/account", profile);
      if (sent) {
        await api.withBytes("PUT", "/api/account/avatar", base64Of(sent), "image/png");
        if (session.server) forgetAvatar(session.server, handle);
        // A picture chosen while this save ran was not sent: it stays for the next save.
        setPicture((p) => (p === sent ? null : p));
      }
      if (edits.current === editsSent) setNote("Saved");
      session.refresh();
    } catch (reason) {
      if (open.current) setError(rejectionText(reason));
      else tellLateFailure("Saving the account", reason, server);
    } finally {
      setSaving(false);
    }
  }

  const sub =
    handle + (session.serverName ? ` · ${session.serverName}` : "") + (session.workspace?.project ? ` / ${session.workspace.project}` : "");
  return (
    <>
      <Modal
        title="Account"
        icon="assets/account.svg"
        onClose={onClose}
        className="account-dialog"
        footer={
          <>
            {error ? <span className="account-error">{error}</span> : note && <span className="account-saved-note">{note}</span>}
            <span className="dk-grow" />
            <button type="button" className="nrv-btn" onClick={onClose}>
              Close
            </button>
            <button type="button" className="nrv-btn nrv-btn--primary" disabled={saving} onClick={() => void save()}>
              {saving ? "Saving…" : "Save Changes"}
            </button>
          </>
        }
      >
        <div className="account-identity">
          <UserAvatar
            server={session.server}
            handle={handle}
            hasAvatar={account.hasAvatar === true}
            src={picture ?? undefined}
            size={38}
            className="account-avatar-preview"
          />
          <div className="account-identity-text">
            <div className="account-identity-name">{profile.displayName || handle}</div>
            <div className="account-identity-sub">{sub}</div>
          </div>
        </div>
        <div className="settings-section">
          <div className="settings-section-title">Profile</div>
          <label className="settings-row account-field-row">
            <span className="settings-row-label">Display Name</span>
            <input
              className="account-input"
              maxLength={64}
              placeholder={handle}
              value={profile.displayName}
              onChange={(e) => edit({ displayName: e.target.value })}
            />
          </label>
          <label className="settings-row account-field-row">
            <span className="settings-row-label">Status</span>
            <input
              className="account-input"
              placeholder="What are you working on?"
              value={profile.statusLine}
              onChange={(e) => edit({ statusLine: e.target.value })}
            />
          </label>
          <label className="settings-row account-field-row">
            <span className="settings-row-label">Timezone</span>
            <TimezoneSelect className="account-input" value={profile.timezone} onChange={(timezone) => edit({ timezone })} />
          </label>
        </div>
        <div className="settings-section">
          <button type="button" className="settings-row settings-row--action" onClick={() => chooser.current?.click()}>
            Change Picture…
          </button>
          <button type="button" className="settings-row settings-row--action" onClick={() => setChanging(true)}>
            Change Password…
          </button>
          <input
            ref={chooser}
            type="file"
            hidden
            accept="image/png,image/jpeg,image/webp"
            aria-label="Picture file"
            onChange={(e) => void choose(e.target.files)}
          />
        </div>
      </Modal>
      {changing && (
        <ChangePasswordDialog
          handle={handle}
          onClose={(changed) => {
            setChanging(false);
            if (changed) {
              setError(null);
              setNote("Password changed");
            }
          }}
        />
      )}
    </>
  );
}
