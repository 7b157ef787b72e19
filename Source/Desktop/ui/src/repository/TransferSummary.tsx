// The running uploads or downloads, in one line of the toolbar.
import { useRef } from "react";
import { useTransfers } from "../state/transfers";
import { RateTracker, runningTransfers, summaryText } from "./transferSummary";

export function TransferSummary({ beside }: { beside?: boolean }) {
  const transfers = useTransfers();
  const tracker = useRef<{ kind: string; rate: RateTracker } | null>(null);
  const running = runningTransfers(transfers);
  if (!running) {
    tracker.current = null;
    return null;
  }
  if (tracker.current?.kind !== running.kind) tracker.current = { kind: running.kind, rate: new RateTracker() };
  const done = running.list.reduce((s, t) => s + (t.bytes ?? 0), 0);
  const total = running.list.reduce((s, t) => s + (t.total ?? 0), 0);
  tracker.current.rate.update(Date.now(), done);
  return (
    <div className={`toolbar-progress${beside ? " toolbar-progress--beside" : ""}`} role="status">
      <span className="toolbar-progress-spinner" />
      <span className="toolbar-progress-label">{summaryText(running.kind, running.list, tracker.current.rate.remainingSeconds(done, total))}</span>
    </div>
  );
}
