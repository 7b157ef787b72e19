// How much of the server's storage Norvane uses and for what, against a limit, a bucket or the disk.
import { useCallback, useEffect, useState } from "react";
import { formatBytes } from "../format/format";
import { panelErrorText } from "../service/classifyError";
import type { PageError } from "../service/errors";
import { useApi } from "../service/useApi";
import { useLimits } from "../state/LimitsProvider";
import { CollapsiblePanel } from "../ui/CollapsiblePanel";
import { FooterButtons } from "../ui/FooterButtons";
import { Tooltip } from "../ui/Tooltip";
import { shareOf, storageScale, storageView, type StorageStats } from "./storage";
import { useLatestRead } from "../service/useLatestRead";

const grouped = (n: number | undefined) => (n ?? 0).toLocaleString("en-US");
const LABEL_SHARE = 6;
// Scale labels beyond this share of the bar end at their position rather than centring on it.
const SCALE_END_SHARE = 98;

export function StoragePanel() {
  const api = useApi();
  const { limits, refreshLimits, openHostingPanel } = useLimits();
  const [stats, setStats] = useState<StorageStats | null>(null);
  const [error, setError] = useState<string | null>(null);
  const begin = useLatestRead();

  // Only the newest read's figures are kept, so a refresh is not undone by the read before it.
  const load = useCallback(() => {
    refreshLimits();
    const latest = begin();
    api<StorageStats>("GET", "/api/admin/stats").then(
      (s) => {
        if (!latest()) return;
        setStats(s ?? {});
        setError(null);
      },
      (e: PageError) => latest() && setError(panelErrorText(e) ?? ""),
    );
  }, [api, refreshLimits, begin]);

  useEffect(() => load(), [load]);

  const footer = (
    <FooterButtons>
      <button type="button" className="bl-btn bl-btn--wide" onClick={load}>
        Refresh
      </button>
    </FooterButtons>
  );
  // A read that failed shows its message in place of the figures it could not bring up to date.
  if (!stats || error) {
    return (
      <>
        {error !== null ? <div className="bl-err bl-err--block">{error}</div> : <div className="admin-note">Reading storage…</div>}
        {footer}
      </>
    );
  }

  const view = storageView(stats);
  const { capacity, free, total, parts, basis } = view;
  const scale = storageScale(capacity);
  const title = view.limit > 0 ? "Storage" : view.bucket ? "Bucket" : "Disk";
  const diskFree = formatBytes(stats.freeBytes ?? 0);
  let where;
  if (limits?.managed) {
    where = (
      <>
        {limits.planName ? `${limits.planName} plan` : "Hosted"}
        {limits.manageUrl && (
          <>
            {" · "}
            <a
              href="#"
              onClick={(e) => {
                e.preventDefault();
                openHostingPanel();
              }}
            >
              Change plan
            </a>
          </>
        )}
      </>
    );
  } else if (view.bucket) {
    where = `${view.limit > 0 ? "" : "No storage limit · "}the server's own disk has ${diskFree} free for uploads`;
  } else if (view.limit > 0) {
    where = `${diskFree} free on the server's disk · limits are set on the server`;
  } else {
    where = "Limits are set on the server";
  }
  const barLabel =
    `${view.bucket ? "Bucket: " : "Disk: "}` +
    parts.map((p) => `${p.label} ${formatBytes(p.bytes)}`).join(", ") +
    (free !== null ? `, free ${formatBytes(free)}` : "");

  return (
    <>
      <CollapsiblePanel id="storage:disk" title={title}>
        <div className="admin-stats">
          <div>
            <b>{formatBytes(total)}</b>
            <span>used by Norvane</span>
          </div>
          {free !== null && (
            <div>
              <b>{formatBytes(free)}</b>
              <span>{view.limit > 0 ? `left of the ${formatBytes(view.limit)} limit` : "free on the server's disk"}</span>
            </div>
          )}
          {free !== null && capacity > 0 && (
            <div>
              <b>{Math.floor((100 * total) / capacity)}%</b>
              <span>of {formatBytes(capacity)}</span>
            </div>
          )}
          <div className="admin-stats-where">
            <div>{view.bucket ? "S3 bucket" : "Local disk"}</div>
            <div>{where}</div>
          </div>
        </div>
        <div className="admin-bigbar" role="img" aria-label={barLabel}>
          {parts.map((p) => {
            const share = shareOf(p.bytes, capacity);
            const tip = `${formatBytes(p.bytes)} · ${Math.round(share)}% of the ${basis}` + (p.kind === "Project" ? ` · ${grouped(p.files)} files at r${grouped(p.revisions)}` : "");
            return (
              <Tooltip key={`${p.kind}:${p.label}`} title={p.label} text={tip}>
                <div className="admin-bigbar-part" style={{ width: `${share}%`, background: p.colour }}>
                  {share > LABEL_SHARE && (
                    <>
                      <b>{p.label}</b>
                      <span>{formatBytes(p.bytes)}</span>
                    </>
                  )}
                </div>
              </Tooltip>
            );
          })}
          {free !== null && (
            <div className="admin-bigbar-part admin-bigbar-free" style={{ width: `${shareOf(free, capacity)}%` }}>
              {shareOf(free, capacity) > LABEL_SHARE && (
                <>
                  <b>Free</b>
                  <span>{formatBytes(free)}</span>
                </>
              )}
            </div>
          )}
        </div>
        <div className="admin-scale">
          {scale.ticks.map((t, i) => {
            const at = shareOf(t * scale.unit, capacity);
            // A label centred on the scale's end would stick out past the bar: it ends there instead.
            return (
              <span key={i} className={at > SCALE_END_SHARE ? "admin-scale-end" : undefined} style={{ left: `${at}%` }}>
                {t}
              </span>
            );
          })}
          <span className="admin-scale-unit">{scale.label}</span>
        </div>
        <div className="admin-legend">
          {parts.map((p) => (
            <span key={`${p.kind}:${p.label}`}>
              <i className="admin-swatch" style={{ background: p.colour }} />
              {p.label} <b>{formatBytes(p.bytes)}</b>
            </span>
          ))}
          {free !== null && (
            <span>
              <i className="admin-swatch admin-swatch-free" />
              Free <b>{formatBytes(free)}</b>
            </span>
          )}
        </div>
      </CollapsiblePanel>
      <CollapsiblePanel id="storage:breakdown" title="Breakdown">
        <table className="dk-table">
          <thead>
            <tr>
              <th style={{ width: 26 }} aria-label="Colour" />
              <th>Part</th>
              <th>Kind</th>
              <th className="dk-r">Size</th>
              <th style={{ width: 280 }}>Share of used</th>
              <th className="dk-r">Files</th>
              <th className="dk-r">Revisions</th>
            </tr>
          </thead>
          <tbody>
            {parts.map((p) => {
              const share = total > 0 ? (100 * p.bytes) / total : 0;
              return (
                <tr key={`${p.kind}:${p.label}`}>
                  <td>
                    <i className="admin-swatch" style={{ background: p.colour }} />
                  </td>
                  <td className="admin-part" title={p.label}>
                    {p.label}
                  </td>
                  <td>{p.kind}</td>
                  <td className="dk-r">{formatBytes(p.bytes)}</td>
                  <td>
                    <span className="admin-share">
                      <span style={{ width: `${share}%` }} />
                    </span>
                    <span className="admin-share-pct">{Math.round(share)}%</span>
                  </td>
                  <td className="dk-r">{p.kind === "Project" ? grouped(p.files) : ""}</td>
                  <td className="dk-r">{p.kind === "Project" ? grouped(p.revisions) : ""}</td>
                </tr>
              );
            })}
            {free !== null && (
              <tr>
                <td>
                  <i className="admin-swatch admin-swatch-free" />
                </td>
                <td>Free</td>
                <td>{view.limit > 0 ? "Limit" : "Disk"}</td>
                <td className="dk-r">{formatBytes(free)}</td>
                <td />
                <td />
                <td />
              </tr>
            )}
          </tbody>
        </table>
      </CollapsiblePanel>
      {footer}
    </>
  );
}
