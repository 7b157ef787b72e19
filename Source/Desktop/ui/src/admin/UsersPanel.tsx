// The people on the server: add, change role, reset a password, remove (after a red confirmation) and
// reinstate. Changes run as command lines through the service; passwords travel only in the environment.
import { useCallback, useEffect, useRef, useState } from "react";
import { lastSeenText, plural } from "../format/format";
import { apiPath } from "../service/apiPath";
import { panelErrorText } from "../service/classifyError";
import { rejectionText, type PageError } from "../service/errors";
import { tellLateFailure } from "../service/lateFailure";
import { useApi, useCommand } from "../service/useApi";
import { limitRefusal, useLimits } from "../state/LimitsProvider";
import { useSession } from "../state/SessionProvider";
import { CheckBox } from "../ui/CheckBox";
import { DangerConfirm } from "../ui/DangerConfirm";
import { FooterButtons } from "../ui/FooterButtons";
import { SettingRow } from "../ui/SettingRow";
import { Tooltip } from "../ui/Tooltip";
import { adminCommands, passwordEnv } from "./commandLines";
import { devicesOf, lastSeenDevice, membershipMap, protectionText, shownPeople, type AdminDevice, type AdminUser, type RoleFilter } from "./people";
import { PersonDialog, type PersonAnswer } from "./PersonDialog";
import { useAlive } from "../service/useAlive";
import { useLatestRead } from "../service/useLatestRead";

export const UNDO_NOTE_MS = 8000;

type Dialog = { kind: "add" } | { kind: "reinstate"; handle: string } | { kind: "reset"; handle: string; name: string } | { kind: "remove"; handle: string; name: string };

interface Props {
  onChanged(): void;
  onShowDevices(handle: string): void;
}

export function UsersPanel({ onChanged, onShowDevices }: Props) {
  const api = useApi();
  const command = useCommand();
  const session = useSession();
  const { limits, refreshLimits } = useLimits();
  const [users, setUsers] = useState<AdminUser[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [devices, setDevices] = useState<AdminDevice[]>([]);
  const [membership, setMembership] = useState<Map<string, string[]>>(new Map());
  const [filter, setFilter] = useState("");
  const [role, setRole] = useState<RoleFilter>("all");
  const [showRemoved, setShowRemoved] = useState(false);
  const [open, setOpen] = useState<Set<string>>(new Set());
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const [undo, setUndo] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  // The people whose change runs: each stays locked until its own change has answered.
  const [running, setRunning] = useState<ReadonlySet<string>>(new Set());
  const begin = useLatestRead();
  const alive = useAlive();
  const undoTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const viewer = session.account?.handle ?? null;
  const adminFull = limitRefusal(limits?.admins);
  const onlineWindow = typeof session.prefs?.onlineWindowSeconds === "number" ? session.prefs.onlineWindowSeconds : null;

  // Only the newest load's answers are kept: a load that answers late would undo what a later change showed.
  const load = useCallback(() => {
    const live = begin();
    api<{ users?: AdminUser[] }>("GET", "/api/admin/users").then(
      (b) => {
        if (!live()) return;
        setUsers(Array.isArray(b?.users) ? b.users : []);
        setLoadError(null);
      },
      (e: PageError) => live() && setLoadError(panelErrorText(e)),
    );
    api<{ devices?: AdminDevice[] }>("GET", "/api/devices?all=true").then(
      (b) => live() && setDevices(Array.isArray(b?.devices) ? b.devices : []),
      () => {},
    );
    api<{ projects?: { id: string; name: string }[] }>("GET", "/api/admin/projects")
      .then((b) =>
        Promise.all(
          (b?.projects ?? []).map((p) =>
            api<{ members?: string[] }>("GET", apiPath("admin", "projects", p.id, "members")).then((m) => ({ name: p.name, members: m?.members ?? [] })),
          ),
        ),
      )
      .then(
        (list) => live() && setMembership(membershipMap(list)),
        () => live() && setMembership(new Map()),
      );
  }, [api, begin]);

  useEffect(() => load(), [load]);
  useEffect(
    () => () => {
      if (undoTimer.current) clearTimeout(undoTimer.current);
    },
    [],
  );

  const afterChange = () => {
    refreshLimits();
    load();
    onChanged();
  };

  // `what` names the change for a failure told once the panel was left, as in "Removing Bob".
  const run = async (handle: string, argv: string[], what: string, done?: () => void) => {
    if (running.has(handle)) return;
    setRunning((r) => new Set(r).add(handle));
    setError(null);
    const server = session.server;
    try {
      await command(argv);
      done?.();
    } catch (e) {
      // A panel left while the change ran can't show its failure: the page's notices do.
      if (alive.current) setError(rejectionText(e));
      else tellLateFailure(what, e, server);
    } finally {
      setRunning((r) => {
        const next = new Set(r);
        next.delete(handle);
        return next;
      });
      afterChange();
    }
  };

  const remove = (handle: string, name: string) =>
    void run(handle, adminCommands.deluser(handle), `Removing ${name}`, () => {
      setUndo(handle);
      if (undoTimer.current) clearTimeout(undoTimer.current);
      undoTimer.current = setTimeout(() => setUndo(null), UNDO_NOTE_MS);
    });

  // A change closes the dialog it was sent from only: once that was cancelled, another dialog may be open
  // in its place.
  const closeDialog = (sent: Dialog | null) => setDialog((d) => (d === sent ? null : d));
  // A change whose dialog was left before it failed: that dialog can't tell it any more, the page's
  // notices do, so the change is not taken as made.
  const shownDialog = useRef(dialog);
  shownDialog.current = dialog;
  const sentFrom = async (sent: Dialog | null, what: string, change: () => Promise<unknown>) => {
    const server = session.server;
    try {
      await change();
    } catch (e) {
      if (shownDialog.current !== sent) tellLateFailure(what, e, server);
      throw e;
    }
  };
  // Opening the dialog already open (its button reached again behind it) keeps that dialog, so the change
  // it sent still closes it.
  const openDialog = (next: Dialog) =>
    setDialog((d) => (d && d.kind === next.kind && (d.kind === "add" || ("handle" in next && d.handle === next.handle)) ? d : next));

  const addOrReinstate = async ({ handle, password, admin }: PersonAnswer) => {
    const sent = dialog;
    const what = sent?.kind === "reinstate" ? `Reinstating ${handle}` : `Adding ${handle}`;
    await sentFrom(sent, what, () => command(adminCommands.adduser(handle, admin && !adminFull), { env: passwordEnv(password) }));
    closeDialog(sent);
    afterChange();
  };

  const footer = (
    <FooterButtons>
      <button type="button" className="bl-btn bl-btn--wide" onClick={() => openDialog({ kind: "add" })}>
        Add Person…
      </button>
    </FooterButtons>
  );

  const dialogs = dialog && (
    <>
      {(dialog.kind === "add" || dialog.kind === "reinstate") && (
        <PersonDialog
          // Each dialog is its own: one opened in place of another starts empty and not busy.
          key={dialog.kind === "add" ? "add" : `reinstate ${dialog.handle}`}
          title={dialog.kind === "add" ? "Add a person" : `Reinstate ${dialog.handle}`}
          intro={
            dialog.kind === "add"
              ? "Give them this password yourself; they can change it from Account. A removed handle is reinstated with its history."
              : "Reinstating sets a new password; their sign-ins ended when they were removed."
          }
          handleFixed={dialog.kind === "reinstate" ? dialog.handle : undefined}
          confirmLabel={dialog.kind === "add" ? "Add" : "Reinstate"}
          withAdmin
          adminFull={adminFull}
          onDone={addOrReinstate}
          onCancel={() => setDialog(null)}
        />
      )}
      {dialog.kind === "reset" && (
        <PersonDialog
          // One person's reset never takes over another's typed passwords or busy state.
          key={`reset ${dialog.handle}`}
          title={`Reset ${dialog.name}'s password`}
          warning={`${dialog.name} will be signed out on every device, including any that are remembered.`}
          handleFixed={dialog.handle}
          confirmLabel="Reset and sign out"
          onDone={async ({ handle, password }) => {
            const sent = dialog;
            await sentFrom(sent, `Resetting ${sent.name}'s password`, () => command(adminCommands.password(handle), { env: passwordEnv(password) }));
            closeDialog(sent);
          }}
          onCancel={() => setDialog(null)}
        />
      )}
      {dialog.kind === "remove" && (
        <DangerConfirm
          title={`Remove ${dialog.name}?`}
          text={`${dialog.name} (${dialog.handle}) will be signed out everywhere and every file they have checked out is released. Their history stays, and they can be reinstated, but the check-outs don't come back.`}
          cancelLabel="Keep them"
          confirmLabel="Remove from Server"
          onCancel={() => setDialog(null)}
          onConfirm={() => {
            const { handle, name } = dialog;
            setDialog(null);
            remove(handle, name);
          }}
        />
      )}
    </>
  );

  if (users === null) {
    return (
      <>
        <div className="admin-note">{loadError ?? "Loading people…"}</div>
        {footer}
        {dialogs}
      </>
    );
  }

  const removedCount = users.filter((u) => u.removed).length;
  const shown = shownPeople(users, filter, role, showRemoved);
  const toggle = (handle: string) =>
    setOpen((o) => {
      const next = new Set(o);
      if (next.has(handle)) next.delete(handle);
      else next.add(handle);
      return next;
    });

  return (
    <>
      <div className="admin-filterrow">
        <input className="bl-text" placeholder="Filter by name or handle" aria-label="Find a person" value={filter} onChange={(e) => setFilter(e.target.value)} />
        <select className="bl-select bl-select--short" aria-label="Role" value={role} onChange={(e) => setRole(e.target.value as RoleFilter)}>
          <option value="all">All Roles</option>
          <option value="admin">Admins</option>
          <option value="member">Members</option>
        </select>
        <CheckBox checked={showRemoved} onChange={setShowRemoved}>
          Show Removed ({removedCount})
        </CheckBox>
      </div>
      {/* A read that failed after the people arrived leaves them as they were: its message says so. */}
      {(error ?? loadError) && <div className="bl-err bl-err--block">{error ?? loadError}</div>}
      {undo && (
        <div className="admin-toast" role="status">
          Removed {undo}.{" "}
          <button
            type="button"
            className="bl-btn"
            onClick={() => {
              openDialog({ kind: "reinstate", handle: undo });
              setUndo(null);
            }}
          >
            Undo
          </button>
        </div>
      )}
      {shown.length === 0 && <div className="admin-note">No one matches.</div>}
      {shown.map((user) => {
        const name = user.displayName || user.handle;
        const own = devicesOf(user.handle, devices);
        const seenOn = lastSeenDevice(user.handle, devices);
        const seen = seenOn ? lastSeenText(seenOn.lastSeenAt, onlineWindow) : null;
        const online = seen === "online";
        const deviceCount = own.length > 0 ? own.length : (user.devices ?? 0);
        const locks = own.reduce((n, d) => n + (typeof d.locksHeld === "number" ? d.locksHeld : 0), 0);
        const protection = protectionText(user, viewer, users);
        const isViewer = !!viewer && viewer.toLowerCase() === user.handle.toLowerCase();
        const busy = running.has(user.handle);
        const isOpen = open.has(user.handle);
        const roleTip =
          protection ?? (user.role !== "admin" && adminFull ? adminFull : "Admins see Administration and can change anything on the server.");
        return (
          <div key={user.handle} className={`admin-box${user.removed ? " admin-box--gone" : ""}`}>
            <button type="button" className="admin-box-head admin-box-head--user" aria-expanded={isOpen} onClick={() => toggle(user.handle)}>
              <img src={isOpen ? "assets/arrow_down.svg" : "assets/arrow_right.svg"} alt="" />
              <span className={`admin-pres${online ? " admin-pres--on" : ""}`} aria-label={online ? "Online" : "Offline"} />
              <span className="admin-box-name">
                {name}
                {isViewer && " (you)"}
              </span>
              <span className="admin-box-handle">{user.handle}</span>
              <span className="admin-box-meta">{user.removed ? "Removed" : plural(deviceCount, "device")}</span>
              <span className={`admin-box-meta${user.role === "admin" ? " admin-role--admin" : ""}`}>{user.role === "admin" ? "Admin" : "Member"}</span>
            </button>
            {isOpen && (
              <div className="admin-box-body">
                {user.removed ? (
                  <SettingRow label="Removed">
                    <button type="button" className="bl-btn" onClick={() => openDialog({ kind: "reinstate", handle: user.handle })}>
                      Reinstate…
                    </button>
                  </SettingRow>
                ) : (
                  <>
                    <SettingRow label="Role">
                      <Tooltip title="Role" text={roleTip}>
                        <select
                          className="bl-select bl-select--short"
                          aria-label={`Role of ${name}`}
                          value={user.role === "admin" ? "admin" : "member"}
                          disabled={!!protection || busy}
                          onChange={(e) => void run(user.handle, adminCommands.setrole(user.handle, e.target.value), `Changing ${name}'s role`)}
                        >
                          <option value="member">Member</option>
                          <option value="admin" disabled={user.role !== "admin" && !!adminFull}>
                            Admin
                          </option>
                        </select>
                      </Tooltip>
                    </SettingRow>
                    <SettingRow label="Projects">
                      <span className="bl-value">{(membership.get(user.handle.toLowerCase()) ?? []).join(", ") || "None"}</span>
                    </SettingRow>
                    <SettingRow label="Last Seen">
                      <span className="bl-value">
                        {seenOn ? `${online ? "now" : seen} · ${seenOn.name ?? ""}` : "Not signed in anywhere"}
                      </span>
                    </SettingRow>
                    <SettingRow label="Devices">
                      <button type="button" className="bl-btn" disabled={deviceCount === 0} onClick={() => onShowDevices(user.handle)}>
                        Show {plural(deviceCount, "Device")} in Devices
                      </button>
                      {locks > 0 && <span className="bl-hint">{plural(locks, "file")} checked out</span>}
                    </SettingRow>
                    <SettingRow label="Password">
                      <Tooltip
                        title="Reset Password"
                        text={!viewer ? "Waiting for your account to load." : isViewer ? "Change your own password from Account." : `${name} will be signed out on every device.`}
                      >
                        <button type="button" className="bl-btn" disabled={!viewer || isViewer} onClick={() => openDialog({ kind: "reset", handle: user.handle, name })}>
                          Reset Password…
                        </button>
                      </Tooltip>
                    </SettingRow>
                    <SettingRow label="">
                      <Tooltip title="Remove from Server" text={protection ?? "Signs them out everywhere. Their history stays, and they can be reinstated."}>
                        <button
                          type="button"
                          className="bl-btn bl-btn--danger"
                          disabled={!!protection || busy}
                          onClick={() => openDialog({ kind: "remove", handle: user.handle, name })}
                        >
                          Remove from Server
                        </button>
                      </Tooltip>
                    </SettingRow>
                  </>
                )}
              </div>
            )}
          </div>
        );
      })}
      {footer}
      {dialogs}
    </>
  );
}
