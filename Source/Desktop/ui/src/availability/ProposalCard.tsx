// The card that proposes a meeting over the selection, or edits or deletes an existing one.
import { forwardRef, type CSSProperties } from "react";
import { DAY_NAMES, hourLabel, slotAt, slotIndex, type SlotRange } from "./weekModel";

export interface Proposal extends SlotRange {
  subject: string;
}

interface Props {
  proposal: Proposal;
  dates: Date[];
  existing: boolean;
  style: CSSProperties;
  onChange(p: Proposal): void;
  onSave(): void;
  onDiscard(): void;
}

function slotText(dates: Date[], day: number, hour: number): string {
  const date = dates[day]?.toLocaleDateString(undefined, { month: "short", day: "numeric" }) ?? "";
  return `${DAY_NAMES[day]} ${date}, ${hourLabel(hour)}`;
}

export const ProposalCard = forwardRef<HTMLDivElement, Props>(function ProposalCard(
  { proposal, dates, existing, style, onChange, onSave, onDiscard },
  ref,
) {
  const startValue = slotIndex({ day: proposal.startDay, hour: proposal.startHour });
  const endsAtMidnight = proposal.endHour === 24;
  const endValue = endsAtMidnight ? `${proposal.endDay}-24` : String(proposal.endDay * 24 + proposal.endHour);
  const slots = Array.from({ length: 168 }, (_, i) => slotAt(i));
  return (
    <div ref={ref} className="proposal-card" style={style} onMouseDown={(e) => e.stopPropagation()}>
      <div className="proposal-times">
        <select
          className="proposal-field"
          aria-label="Start"
          value={startValue}
          onChange={(e) => {
            const s = slotAt(Number(e.target.value));
            onChange({ ...proposal, startDay: s.day, startHour: s.hour });
          }}
        >
          {slots.map((s, i) => (
            <option key={i} value={i}>
              {slotText(dates, s.day, s.hour)}
            </option>
          ))}
        </select>
        <select
          className="proposal-field"
          aria-label="End"
          value={endValue}
          onChange={(e) => {
            const v = e.target.value;
            if (v.endsWith("-24")) onChange({ ...proposal, endDay: Number(v.split("-")[0]), endHour: 24 });
            else {
              const s = slotAt(Number(v));
              onChange({ ...proposal, endDay: s.day, endHour: s.hour });
            }
          }}
        >
          {slots.map((s, i) => (
            <option key={i} value={i}>
              {slotText(dates, s.day, s.hour)}
            </option>
          ))}
          {endsAtMidnight && <option value={`${proposal.endDay}-24`}>{slotText(dates, proposal.endDay, 24)}</option>}
        </select>
      </div>
      <textarea
        className="proposal-field proposal-subject"
        placeholder="Meeting purpose"
        rows={3}
        value={proposal.subject}
        onChange={(e) => onChange({ ...proposal, subject: e.target.value })}
      />
      <div className="proposal-actions">
        <button type="button" className="dk-btn dk-btn--boxed" onClick={onDiscard}>
          {existing ? "Delete" : "Discard"}
        </button>
        <button type="button" className="dk-btn dk-btn--boxed proposal-save" onClick={onSave}>
          Save
        </button>
      </div>
    </div>
  );
});
