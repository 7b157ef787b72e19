// The tally chips of a folded folder, with a marker when they are wider than their cell.
import { useLayoutEffect, useRef, useState } from "react";
import type { Tally } from "../files/fileStates";
import { StatusIcon } from "../ui/StatusIcon";

export function TallyRow({ tallies, onChip }: { tallies: Tally[]; onChip(t: Tally): void }) {
  const rowRef = useRef<HTMLDivElement>(null);
  const [more, setMore] = useState(false);
  useLayoutEffect(() => {
    const el = rowRef.current;
    if (el) setMore(el.scrollWidth - el.clientWidth > 1);
  }, [tallies]);
  return (
    <div className="tree-col-status status-tally-cell">
      <div className="status-tally-row" ref={rowRef}>
        {tallies.map((t) => (
          <button
            key={t.key}
            type="button"
            className={`status-chip status-tally status-chip--${t.color}`}
            title={t.title}
            onClick={(e) => {
              e.stopPropagation();
              onChip(t);
            }}
          >
            <StatusIcon icon={t.icon} color={t.color} className="status-chip-icon" />
            <span className="status-chip-label">{t.count}</span>
          </button>
        ))}
      </div>
      {more && <span className="status-tally-more">…</span>}
    </div>
  );
}
