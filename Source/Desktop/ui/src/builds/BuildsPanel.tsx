// The build drive: the server's builds as a table or a grid; upload (resuming the unfinished one), download
// to a chosen file, rename in place, change the platform and delete. Transfers run in the service.
import { useEffect, useRef, useState } from "react";
import { formatBytes } from "../format/format";
import { daemonOp } from "../service/daemon";
import { rejectionText } from "../service/errors";
import { shell } from "../shell/shell";
import { useSession } from "../state/SessionProvider";
import { readStored, writeStored } from "../state/storage";
import { cancelTransfer, claimTransferReport, markCancelled, savedBuilds, useTransfers, wasCancelledHere, type TransferRecord } from "../state/transfers";
import { DangerConfirm } from "../ui/DangerConfirm";
import { saveFileWithMemory } from "../ui/saveFileWithMemory";
import { TransferProgress } from "../ui/TransferProgress";
import { transferPercent } from "../ui/transferPercent";
import {
  BUILD_VIEW_KEY,
  buildCountText,
  buildMatches,
  fileNameOf,
  localPlatform,
  pendingStateText,
  platformLabel,
  PLATFORMS,
  progressText,
  renameSelection,
  renameTarget,
  saveNameOf,
  uploadedText,
  type Build,
} from "./buildRules";
import { MenuButton } from "./MenuButton";
import { useBuilds } from "./useBuilds";

type View = "list" | "grid";

function PlatformIcon({ platform, className }: { platform?: string; className: string }) {
  return <img className={className} src={`assets/platform-${platform ?? "linux"}.svg`} alt={platformLabel(platform) || (platform ?? "")} />;
}

function RenameField({ name, onDone }: { name: string; onDone(next: string | null): void }) {
  const input = useRef<HTMLInputElement>(null);
  const cancelled = useRef(false);
  useEffect(() => {
    const el = input.current;
    if (!el) return;
    el.focus();
    el.setSelectionRange(...renameSelection(name));
  }, [name]);
  return (
    <input
      ref={input}
      className="build-rename dk-field"
      aria-label="New name"
      defaultValue={name}
      onClick={(e) => e.stopPropagation()}
      onDoubleClick={(e) => e.stopPropagation()}
      onBlur={(e) => onDone(cancelled.current ? null : renameTarget(e.target.value, name))}
      onKeyDown={(e) => {
        if (e.key === "Enter") e.currentTarget.blur();
        if (e.key === "Escape") {
          cancelled.current = true;
          e.currentTarget.blur();
        }
      }}
    />
  );
}

export function BuildsPanel() {
  const { server } = useSession();
  const data = useBuilds();
  const { builds, pending, setError, refresh } = data;
  const transfers = useTransfers();
  const [view, setView] = useState<View>(() => (readStored(BUILD_VIEW_KEY) === "grid" ? "grid" : "list"));
  const [selected, setSelected] = useState<string | null>(null);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [confirm, setConfirm] = useState<Build | null>(null);
  const [search, setSearch] = useState("");
  const [checking, setChecking] = useState(false);
  const ownPlatform = localPlatform(navigator.userAgent);

  const buildTransfers = transfers.filter((t) => t.build !== undefined);
  const upload = buildTransfers.find((t) => t.build === "upload" && !t.done) ?? null;
  const finishing = !!upload && (upload.total ?? 0) > 0 && (upload.bytes ?? 0) >= (upload.total ?? 0);
  const downloadOf = (id: string) => buildTransfers.find((t) => t.build === id && !t.done);
  const canDownload = (b: Build | undefined | null) => !!b && !downloadOf(b.id);

  useEffect(() => {
    for (const t of transfers) {
      if (t.build === undefined || !t.done || !claimTransferReport(t)) continue;
      if (t.error && !wasCancelledHere(t)) {
        setError(`${t.kind === "upload" ? "Uploading" : "Downloading"} ${t.path ?? ""} stopped: ${t.error}`);
      }
      if (t.build === "upload") refresh();
    }
  }, [transfers, setError, refresh]);

  const act = async (action: () => Promise<unknown>) => {
    setError(null);
    try {
      await action();
    } catch (e) {
      setError(rejectionText(e));
    }
  };

  const startUpload = () =>
    act(async () => {
      const chosen = await shell().open({ multiple: false });
      const from = Array.isArray(chosen) ? chosen[0] : chosen;
      if (!from) return;
      setChecking(true);
      try {
        await daemonOp({ op: "buildUpload", server, from, name: pending?.name ?? fileNameOf(from), platform: pending?.platform ?? ownPlatform });
      } finally {
        setChecking(false);
        refresh();
      }
    });

  const stopUpload = (t: TransferRecord) =>
    act(async () => {
      const answer = await daemonOp<{ active?: TransferRecord[] }>({ op: "transfers" });
      const entry = (answer?.active ?? []).find((a) => a.id === t.id);
      if (entry?.upload) {
        markCancelled(t.id);
        await daemonOp({ op: "buildDiscard", server, upload: entry.upload });
        refresh();
      } else {
        await cancelTransfer(t.id);
      }
    });

  const discardPending = () =>
    act(async () => {
      if (!pending) return;
      if (upload) markCancelled(upload.id);
      await daemonOp({ op: "buildDiscard", server, upload: pending.upload });
      refresh();
    });

  const stopUploadRow = () => (pending ? discardPending() : upload ? stopUpload(upload) : Promise.resolve());

  const download = (b: Build) =>
    act(async () => {
      const to = await saveFileWithMemory("builds", saveNameOf(b.name));
      if (!to) return;
      await daemonOp({ op: "buildDownload", server, build: b.id, sha256: b.sha256, name: b.name, to });
    });

  const doubleClick = (b: Build) => {
    if (canDownload(b) && !savedBuilds.has(b.id)) void download(b);
  };

  const shown = builds.filter((b) => buildMatches(b, search));
  // A selected build the search hides stays chosen, to be selected again once it shows, but the toolbar
  // acts on none meanwhile: only on a build the user can see.
  const sel = shown.find((b) => b.id === selected) ?? null;
  const hasUploadRow = !!upload || !!pending;
  const uploadButton = checking
    ? "Checking…"
    : upload
      ? `Uploading ${transferPercent(upload.bytes, upload.total)}%`
      : pending
        ? "Continue Upload…"
        : "Upload Build…";

  const uploadState = () => {
    if (upload) {
      if (finishing) return <span className="dk-state dk-state--muted">Finishing · the server is putting it together</span>;
      if (!upload.bytes)
        return (
          <span className="dk-state dk-state--muted">
            Checking · reading the file{" "}
            <button type="button" className="dk-xfer-stop" aria-label="Cancel" title="Cancel" onClick={() => void stopUploadRow()}>
              ✕
            </button>
          </span>
        );
      return <TransferProgress bytes={upload.bytes} total={upload.total} onStop={() => void stopUploadRow()} />;
    }
    if (!pending) return null;
    return (
      <span className="dk-state dk-state--warn">
        {pendingStateText(pending)}{" "}
        <button type="button" className="dk-xfer-stop" aria-label="Discard" title="Discard" onClick={() => void stopUploadRow()}>
          ✕
        </button>
      </span>
    );
  };
  const uploadName = upload ? (upload.path ?? "") : (pending?.name ?? "");
  const uploadPlatform = pending?.platform ?? ownPlatform;
  const uploadSize = upload ? (upload.total ?? 0) : (pending?.size ?? 0);

  const onThisDevice = (b: Build) => {
    const d = downloadOf(b.id);
    if (d) return <TransferProgress bytes={d.bytes} total={d.total} onStop={() => void act(() => cancelTransfer(d.id))} />;
    const saved = savedBuilds.get(b.id);
    if (saved !== undefined)
      return (
        <span className="dk-state dk-state--ok" title={saved}>
          ✓ Saved
        </span>
      );
    return "—";
  };

  const nameCell = (b: Build) =>
    renaming === b.id ? (
      <RenameField
        name={b.name}
        onDone={(next) => {
          setRenaming(null);
          if (next !== null) void data.rename(b.id, next);
        }}
      />
    ) : (
      b.name
    );

  const table = (
    <div className="dk-tablewrap">
      <table className="dk-table">
        <thead>
          <tr>
            <th className="build-plat" aria-label="Platform" />
            <th>Name</th>
            <th className="dk-r">Size</th>
            <th>Uploaded</th>
            <th>By</th>
            <th>On this device</th>
          </tr>
        </thead>
        <tbody>
          {hasUploadRow && (
            <tr className="dk-row--xfer">
              <td className="build-plat">
                <PlatformIcon className="build-platform" platform={uploadPlatform} />
              </td>
              <td>{uploadName}</td>
              <td className="dk-r">{formatBytes(uploadSize)}</td>
              <td>—</td>
              <td>You</td>
              <td>{uploadState()}</td>
            </tr>
          )}
          {shown.map((b) => (
            <tr
              key={b.id}
              className={`${selected === b.id ? "dk-row--sel" : ""}${downloadOf(b.id) ? " dk-row--xfer" : ""}`}
              onClick={() => setSelected(b.id)}
              onDoubleClick={() => doubleClick(b)}
            >
              <td className="build-plat">
                <PlatformIcon className="build-platform" platform={b.platform} />
              </td>
              <td>{nameCell(b)}</td>
              <td className="dk-r">{formatBytes(b.size ?? 0)}</td>
              <td>{uploadedText(b.uploadedAt)}</td>
              <td>{b.uploaderName}</td>
              <td>{onThisDevice(b)}</td>
            </tr>
          ))}
          {search.trim() !== "" && shown.length === 0 && (
            <tr>
              <td className="dk-table-empty" colSpan={6}>
                No builds match “{search.trim()}”.
              </td>
            </tr>
          )}
        </tbody>
      </table>
    </div>
  );

  const grid = (
    <div className="build-grid">
      {hasUploadRow && (
        <div className="build-tile">
          <div className="build-tile-icon">
            <PlatformIcon className="build-tile-mark" platform={uploadPlatform} />
          </div>
          <div className="build-tile-name">{uploadName}</div>
          <div className="dk-muted">
            {upload ? (finishing ? "Finishing" : `Uploading · ${progressText(upload.bytes ?? 0, upload.total ?? 0)}`) : pending ? `Unfinished at ${progressText(pending.receivedBytes ?? 0, pending.size ?? 0)}` : ""}
          </div>
          {upload && !finishing && (
            <div className="build-tile-prog">
              <span style={{ width: `${transferPercent(upload.bytes, upload.total)}%` }} />
            </div>
          )}
          {!finishing && (
            <div className="build-tile-acts build-tile-acts--always">
              <button type="button" aria-label={upload ? "Cancel" : "Discard"} title={upload ? "Cancel" : "Discard"} onClick={() => void stopUploadRow()}>
                ✕
              </button>
            </div>
          )}
        </div>
      )}
      {shown.map((b) => {
        const d = downloadOf(b.id);
        const saved = savedBuilds.get(b.id);
        return (
          <div
            key={b.id}
            className={`build-tile${selected === b.id ? " build-tile--sel" : ""}`}
            onClick={() => setSelected(b.id)}
            onDoubleClick={() => doubleClick(b)}
          >
            <div className="build-tile-icon">
              <PlatformIcon className="build-tile-mark" platform={b.platform} />
              {saved !== undefined && (
                <span className="build-tile-done" title={`Saved as ${saved}`}>
                  ✓
                </span>
              )}
            </div>
            <div className="build-tile-name">{nameCell(b)}</div>
            <div className="dk-muted">
              {formatBytes(b.size ?? 0)} · {uploadedText(b.uploadedAt)}
            </div>
            {d && (
              <div className="build-tile-prog">
                <span style={{ width: `${transferPercent(d.bytes, d.total)}%` }} />
              </div>
            )}
            {/* A double click on one of these buttons is two presses of it, not the tile's download. */}
            <div className="build-tile-acts" onDoubleClick={(e) => e.stopPropagation()}>
              {d ? (
                <button type="button" aria-label="Cancel" title="Cancel" onClick={(e) => (e.stopPropagation(), void act(() => cancelTransfer(d.id)))}>
                  ✕
                </button>
              ) : (
                saved === undefined && (
                  <button type="button" aria-label="Download" title="Download" onClick={(e) => (e.stopPropagation(), void download(b))}>
                    <img src="assets/pull.svg" alt="" />
                  </button>
                )
              )}
              <button type="button" aria-label="Rename" title="Rename" onClick={(e) => (e.stopPropagation(), setRenaming(b.id))}>
                <img src="assets/edit.svg" alt="" />
              </button>
            </div>
          </div>
        );
      })}
      {!upload && !checking && (
        <button type="button" className="build-tile build-tile--add" onClick={() => void startUpload()}>
          <img src="assets/add.svg" alt="" />
          {pending ? "Continue the upload" : "Upload a build"}
        </button>
      )}
    </div>
  );

  const chooseView = (v: View) => {
    setView(v);
    writeStored(BUILD_VIEW_KEY, v);
  };

  return (
    <div className="dk-panel">
      <div className="dk-toolbar">
        <button type="button" className="dk-btn" disabled={checking || !!upload} onClick={() => void startUpload()}>
          {!checking && !upload && <img className="dk-icon" src="assets/add.svg" alt="" />}
          {uploadButton}
        </button>
        <button type="button" className="dk-btn" disabled={!sel || !canDownload(sel)} onClick={() => sel && void download(sel)}>
          <img className="dk-icon" src="assets/pull.svg" alt="" />
          Download
        </button>
        <button type="button" className="dk-btn" disabled={!sel} onClick={() => sel && setRenaming(sel.id)}>
          <img className="dk-icon" src="assets/edit.svg" alt="" />
          Rename…
        </button>
        <MenuButton
          label="Platform ▾"
          icon="assets/move_or_rename.svg"
          disabled={!sel}
          entries={PLATFORMS.map((p) => ({
            label: p.label,
            icon: `assets/platform-${p.id}.svg`,
            checked: sel?.platform === p.id,
            run: () => sel && void data.retag(sel.id, p.id),
          }))}
        />
        <button type="button" className="dk-btn dk-btn--danger" disabled={!sel} onClick={() => sel && setConfirm(sel)}>
          <img className="dk-icon" src="assets/delete.svg" alt="" />
          Delete…
        </button>
        <span className="dk-grow" />
        <span className="dk-seg dk-seg--icons">
          <button type="button" aria-label="List" title="List" aria-pressed={view === "list"} onClick={() => chooseView("list")}>
            <img src="assets/view-list.svg" alt="" />
          </button>
          <button type="button" aria-label="Grid" title="Grid" aria-pressed={view === "grid"} onClick={() => chooseView("grid")}>
            <img src="assets/view-grid.svg" alt="" />
          </button>
        </span>
      </div>
      {data.error && (
        <div className="dk-error" role="alert">
          {data.error}{" "}
          <button type="button" className="dk-btn" onClick={() => setError(null)}>
            OK
          </button>
        </div>
      )}
      {!data.loaded ? null : builds.length === 0 && !hasUploadRow ? (
        <div className="build-empty">
          <b>Share your game's builds here</b>
          <span>One file each, usually a zip. Everyone on this server can download them.</span>
        </div>
      ) : view === "grid" ? (
        grid
      ) : (
        table
      )}
      <div className="dk-footer">
        <img className="dk-icon" src="assets/search.svg" alt="" />
        <input className="dk-field build-search" placeholder="Search builds" aria-label="Search builds" value={search} onChange={(e) => setSearch(e.target.value)} />
        <span className="dk-grow" />
        {data.loaded && <span>{buildCountText(data.count, data.bytes)}</span>}
      </div>
      {confirm && (
        <DangerConfirm
          title="Delete this build?"
          text={`${confirm.name} (${formatBytes(confirm.size ?? 0)}) will be deleted from the drive, for everyone. This can't be undone.`}
          cancelLabel="Keep it"
          confirmLabel="Delete for everyone"
          onCancel={() => setConfirm(null)}
          onConfirm={() => {
            const gone = confirm;
            setConfirm(null);
            if (selected === gone.id) setSelected(null);
            void data.remove(gone.id);
          }}
        />
      )}
    </div>
  );
}
