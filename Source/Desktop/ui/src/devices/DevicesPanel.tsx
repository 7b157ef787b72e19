// The devices a person signs in from, with the files each holds checked out in the current project;
// signing a device out remotely, and for administrators everyone's devices and forced check-ins.
import { useCallback, useEffect, useRef, useState } from "react";
import { useAlive } from "../service/useAlive";
import { useLatestRead } from "../service/useLatestRead";
import { lastSeenText, plural } from "../format/format";
import { panelErrorText } from "../service/classifyError";
import { onDaemonEvent } from "../service/daemonEvents";
import { rejectionText, type PageError } from "../service/errors";
import { tellLateFailure } from "../service/lateFailure";
import { useApi, useCommand } from "../service/useApi";
import { coalesce } from "../state/coalesce";
import { useDaemon } from "../state/DaemonProvider";
import { usePeople } from "../state/PeopleProvider";
import { useSession } from "../state/SessionProvider";
import { CheckBox } from "../ui/CheckBox";
import { DangerConfirm } from "../ui/DangerConfirm";
import { Tooltip } from "../ui/Tooltip";
import {
  checkInTooltip,
  devicePath,
  devicesFooter,
  deviceKey,
  groupDevices,
  personKey,
  personUnfoldedByDefault,
  removeConfirmText,
  removeTooltip,
  type Device,
  type Lock,
  type ShownDevice,
} from "./deviceRules";

const RELOAD_GATHER_MS = 250;

interface Props {
  variant?: "panel" | "admin";
  initialFilter?: string;
  onChanged?(): void;
}

// Drawn afresh for each server and person: the devices (and a confirmation) read for one are never shown
// to another, where removing them would act on that other server or account; a read still running for the
// former one is dropped with it.
export function DevicesPanel(props: Props) {
  const { server, handle } = useSession();
  return <DevicesOfSession key={`${server ?? ""}\n${(handle ?? "").toLowerCase()}`} {...props} />;
}

function DevicesOfSession({ variant = "panel", initialFilter = "", onChanged }: Props) {
  const api = useApi();
  const command = useCommand();
  const { current } = useDaemon();
  const { signedIn, account, isAdmin, handle, workspace, prefs, server } = useSession();
  const { getUser } = usePeople();
  const projectId = workspace?.projectId ?? null;
  const [devices, setDevices] = useState<Device[] | null>(null);
  const [locks, setLocks] = useState<Lock[]>([]);
  // The workspace folder and project the shown locks were read for: a check-in runs there, even while the
  // locks of a workspace chosen since are still being read.
  const [locksAt, setLocksAt] = useState<{ root: string | null; project: string }>({ root: null, project: "" });
  const place = useRef({ root: current, project: workspace?.project ?? "" });
  place.current = { root: current, project: workspace?.project ?? "" };
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [filter, setFilter] = useState(initialFilter);
  const [onlyWithFiles, setOnlyWithFiles] = useState(false);
  const [unfolded, setUnfolded] = useState<Record<string, boolean>>({});
  const [confirm, setConfirm] = useState<ShownDevice | null>(null);
  const alive = useAlive();
  useEffect(() => setFilter(initialFilter), [initialFilter]);

  const begin = useLatestRead();
  const load = useCallback(async () => {
    if (!signedIn || !account) return;
    const latest = begin();
    const at = place.current;
    try {
      const answer = await api<{ devices?: Device[] }>("GET", isAdmin ? "/api/devices?all=true" : "/api/devices");
      let held: Lock[] = [];
      if (projectId) {
        const l = await api<{ locks?: Lock[] }>("GET", `/api/projects/${encodeURIComponent(projectId)}/locks`);
        held = Array.isArray(l?.locks) ? l.locks : [];
      }
      if (!latest()) return;
      setDevices(Array.isArray(answer?.devices) ? answer.devices : []);
      setLocks(held);
      setLocksAt(at);
      setError(null);
    } catch (reason) {
      if (latest()) setError(panelErrorText(reason as PageError));
    }
  }, [api, signedIn, account, isAdmin, projectId, begin]);

  // An action reads the list again with the newest reading, not the one of the view it started from: the
  // workspace may have turned to another project while it ran.
  const loadNow = useRef(load);
  loadNow.current = load;

  useEffect(() => void load(), [load]);
  useEffect(() => {
    const reload = coalesce(() => void load(), RELOAD_GATHER_MS);
    const off = onDaemonEvent("workspaceChanged", (e) => {
      if (e.server) reload.poke();
    });
    return () => {
      off();
      reload.cancel();
    };
  }, [load]);

  if (!signedIn) return null;
  const viewer = handle ?? "";

  // `what` names the action for a failure told once the panel was left, as in "Removing desk".
  async function act(what: string, work: () => Promise<unknown>) {
    if (busy) return;
    setBusy(true);
    const sentTo = server;
    let failure: string | null = null;
    try {
      await work();
    } catch (reason) {
      failure = rejectionText(reason);
      // A panel left while the action ran (closed, another category, server or person) can't show its
      // failure: the page's notices do, so the device is not taken as signed out nor the file as released.
      if (!alive.current) tellLateFailure(what, reason, sentTo);
    }
    // The list is read again either way; the action's failure stays shown over the reload.
    await loadNow.current();
    if (failure !== null && alive.current) setError(failure);
    setBusy(false);
    onChanged?.();
  }

  const remove = (d: ShownDevice) => {
    setConfirm(null);
    const others = d.owner.toLowerCase() !== viewer.toLowerCase();
    void act(`Removing ${d.name}`, () => api("DELETE", devicePath(d.id, others ? d.owner : null)));
  };
  const checkIn = (lock: Lock) =>
    void act(`Checking in ${lock.path}`, () => command(["unlock", "-f", "--", `//${lock.path}`], { cwd: locksAt.root ?? "/" }));

  if (devices === null) {
    return (
      <div className={`devices-panel${variant === "admin" ? " devices-panel--admin" : ""}`}>
        {error ? (
          <div className="dk-table-empty">
            {error}
            <button type="button" className="dk-btn dk-btn--boxed" onClick={() => void load()}>
              <img src="assets/refresh.svg" alt="" /> Retry
            </button>
          </div>
        ) : (
          <div className="dk-table-empty">Loading devices…</div>
        )}
      </div>
    );
  }

  const groups = groupDevices({ devices, locks, viewer, getUser, filter: variant === "admin" ? filter : "", onlyWithFiles });
  const shownDevices = groups.flatMap((g) => g.devices);
  const seenWindow = typeof prefs?.onlineWindowSeconds === "number" ? prefs.onlineWindowSeconds : null;
  const seen = (d: Device) => {
    const text = lastSeenText(d.lastSeenAt, seenWindow);
    return text === "online" ? <span className="dk-ol-online">● online</span> : text;
  };
  const isOpen = (key: string, byDefault: boolean) => unfolded[key] ?? byDefault;
  const flip = (key: string, byDefault: boolean) => setUnfolded((u) => ({ ...u, [key]: !(u[key] ?? byDefault) }));
  const indent = (level: number) => ({ paddingLeft: 6 + level * 16 });
  const projectName = locksAt.project;

  const fileRows = (d: ShownDevice, level: number) =>
    d.files.map((f) => (
      <tr key={`${d.id}:${f.path}`} className="dk-file-row">
        <td style={indent(level)}>
          <img className="dk-icon dk-lock-icon" src="assets/locked_individual.svg" alt="" />
          <span className="dk-mono" title={f.path}>
            {f.path}
          </span>
        </td>
        <td className="dk-muted">{projectName}</td>
        {isAdmin && <td />}
        {isAdmin && (
          <td className="dk-r">
            <Tooltip title="Force Check In" text={checkInTooltip(f.path, d.owner.toLowerCase() === viewer.toLowerCase(), getUser(d.owner).displayName ?? d.owner)}>
              <button type="button" className="dk-btn dk-btn--icon" aria-label={`Check in ${f.path}`} disabled={busy} onClick={() => checkIn(f)}>
                <img src="assets/force_unlock.svg" alt="" />
              </button>
            </Tooltip>
          </td>
        )}
      </tr>
    ));

  const deviceRow = (d: ShownDevice, level: number) => {
    const key = deviceKey(d.owner, d.id);
    const open = d.files.length > 0 && isOpen(key, true);
    const own = d.owner.toLowerCase() === viewer.toLowerCase();
    const held = d.locksHeld ?? 0;
    return [
      <tr key={key} className="dk-device-row" data-device={d.id}>
        <td style={indent(level)}>
          <button
            type="button"
            className="dk-btn dk-btn--icon dk-fold"
            disabled={d.files.length === 0}
            aria-label={`${open ? "Collapse" : "Expand"} ${d.name}`}
            onClick={() => flip(key, true)}
          >
            <img src={open ? "assets/arrow_down.svg" : "assets/arrow_right.svg"} alt="" />
          </button>
          <img className="dk-icon" src="assets/disk.svg" alt="" />
          <span className="dk-mono" title={d.name}>
            {d.name}
          </span>
          {d.current && <span className="dk-chip">this device</span>}
          {!isAdmin && <span className="dk-muted dk-meta">{held > 0 ? `${held} locked` : seen(d)}</span>}
        </td>
        {isAdmin && <td className="dk-muted">{seen(d)}</td>}
        {isAdmin && <td className="dk-r">{held > 0 ? `${held} checked out` : "—"}</td>}
        <td className="dk-r">
          <Tooltip title="Remove Device" text={removeTooltip(d, own)}>
            <button type="button" className="dk-btn dk-btn--icon" aria-label={`Remove ${d.name}`} disabled={busy} onClick={() => setConfirm(d)}>
              <img src="assets/close.svg" alt="" />
            </button>
          </Tooltip>
        </td>
      </tr>,
      ...(open ? fileRows(d, level + 1) : []),
    ];
  };

  const body = isAdmin
    ? groups.flatMap((g) => {
        const key = personKey(g.handle);
        const open = isOpen(key, personUnfoldedByDefault(g, viewer));
        const name = g.user.displayName ?? g.handle;
        const held = g.devices.reduce((sum, d) => sum + (d.locksHeld ?? 0), 0);
        return [
          <tr key={key} className="dk-person-row">
            <td style={indent(0)}>
              <button type="button" className="dk-btn dk-btn--icon dk-fold" aria-label={`${open ? "Collapse" : "Expand"} ${name}`} onClick={() => flip(key, personUnfoldedByDefault(g, viewer))}>
                <img src={open ? "assets/arrow_down.svg" : "assets/arrow_right.svg"} alt="" />
              </button>
              <img className="dk-icon" src="assets/account.svg" alt="" />
              <span className="dk-person-name">{name}</span> <span className="dk-muted">{g.handle}</span>
              {(g.user as { role?: string }).role === "admin" && <span className="dk-ol-badge dk-ol-badge--admin">admin</span>}
              <span className="dk-muted dk-meta">{plural(g.devices.length, "device")}</span>
            </td>
            <td />
            <td className="dk-r">{held > 0 ? `${held} checked out` : "—"}</td>
            <td />
          </tr>,
          ...(open ? g.devices.flatMap((d) => deviceRow(d, 1)) : []),
        ];
      })
    : shownDevices.flatMap((d) => deviceRow(d, 0));

  const filtering = filter.trim() !== "" || onlyWithFiles;
  return (
    <div className={`devices-panel${variant === "admin" ? " devices-panel--admin" : ""}`}>
      {variant === "admin" && (
        <div className="dk-toolbar">
          <input className="dk-field dk-grow" placeholder="Filter people, devices or files" aria-label="Filter devices" value={filter} onChange={(e) => setFilter(e.target.value)} />
          <CheckBox checked={onlyWithFiles} onChange={setOnlyWithFiles}>
            Only With Checked-Out Files
          </CheckBox>
        </div>
      )}
      {error && (
        <div className="dk-error" role="alert">
          {error}
        </div>
      )}
      <div className="dk-tablewrap">
        <table className="dk-table">
          <thead>
            <tr>
              <th>{isAdmin ? "Name" : "Your devices"}</th>
              {isAdmin && <th>Seen</th>}
              {isAdmin && <th className="dk-r">Checked out</th>}
              <th />
            </tr>
          </thead>
          <tbody>
            {body}
            {shownDevices.length === 0 && (
              <tr>
                <td className="dk-table-empty" colSpan={isAdmin ? 4 : 2}>
                  {filtering ? "No devices match." : "No devices registered."}
                </td>
              </tr>
            )}
          </tbody>
        </table>
      </div>
      {variant === "admin" && <div className="dk-footer">{devicesFooter(shownDevices)}</div>}
      {confirm && (
        <DangerConfirm
          title="Remove this device?"
          text={removeConfirmText(confirm, confirm.owner.toLowerCase() === viewer.toLowerCase() ? null : confirm.owner)}
          confirmLabel="Remove device"
          onCancel={() => setConfirm(null)}
          onConfirm={() => remove(confirm)}
        />
      )}
    </div>
  );
}

export function DevicesPanelView() {
  return <DevicesPanel />;
}
