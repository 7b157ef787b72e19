// The running uploads or downloads, in one line of the toolbar.
import { useRef, type MutableRefObject } from "react";
import { useTransfers } from "../state/transfers";
import { RateTracker, runningTransfers, summaryText } from "./transferSummary";

export type SummaryTracker = MutableRefObject<{ kind: string; rate: RateTracker } | null>;

// `tracker` outlives the line itself: the toolbar draws it in another place while a command runs, and
// the rate measured so far must not start over there.
export function TransferSummary({ beside, tracker: shared }: { beside?: boolean; tracker?: SummaryTracker }) {
  const transfers = useTransfers();
  const own: SummaryTracker = useRef(null);
  const tracker = shared ?? own;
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
