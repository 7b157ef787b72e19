// A transfer's bar, its percent and an optional stop button.
import { transferPercent } from "./transferPercent";

interface Props {
  bytes?: number;
  total?: number;
  onStop?: () => void;
  stopLabel?: string;
}

export function TransferProgress({ bytes, total, onStop, stopLabel = "Cancel" }: Props) {
  const percent = transferPercent(bytes, total);
  return (
    <span className="dk-xfer">
      <span className="dk-xfer-bar" role="progressbar" aria-valuenow={percent} aria-valuemin={0} aria-valuemax={100}>
        <span style={{ width: `${percent}%` }} />
      </span>
      <span className="build-pct">{percent}%</span>
      {onStop && (
        <button type="button" className="dk-xfer-stop" aria-label={stopLabel} title={stopLabel} onClick={onStop}>
          ✕
        </button>
      )}
    </span>
  );
}
