// One week as seven day columns of 24 hours with a ruler. Paint mode paints, clears and resizes the
// user's free hours; team mode shows how many are free per hour, the week's meetings, and selects a span.
// Everything drawn is in shown coordinates; every slot reported goes back into stored ones by the shift.
import { useEffect, useMemo, useRef, useState, type MouseEvent as ReactMouseEvent } from "react";
import { dayRuns, dragLabel, gestureChanges, heatLevel, tipPosition, type CellChange, type Gesture } from "./gridRules";
import {
  clockText,
  DAY_NAMES,
  meetingCovers,
  moveRange,
  moveSlot,
  rangeSegments,
  slotIndex,
  slotKey,
  type Meeting,
  type Slot,
  type SlotRange,
} from "./weekModel";

export type GridMode = "paint" | "team";

export interface StoredChange extends Slot {
  on: boolean;
}

interface Props {
  mode: GridMode;
  weekNumber: number;
  dates: Date[];
  today: { day: number; hour: number } | null;
  mySlots: ReadonlySet<string>;
  freeCount(storedKey: string): number;
  freeNames(storedKey: string): string[];
  teamSize: number;
  meetings: Meeting[];
  editingId: string | null;
  selection: SlotRange | null;
  shift: number;
  onPaint(changes: StoredChange[]): void;
  onSelectionStart(): void;
  onSelectionComplete(start: Slot, end: Slot): void;
  onMeetingClick(meeting: Meeting): void;
}

const pct = (hours: number) => `${(hours / 24) * 100}%`;

function hourUnder(e: { clientY: number }, column: HTMLElement): number {
  const box = column.getBoundingClientRect();
  const h = Math.floor(((e.clientY - box.top) / Math.max(1, box.height)) * 24);
  return Math.min(23, Math.max(0, h));
}

export function AvailabilityWeek(props: Props) {
  const { mode, dates, today, mySlots, teamSize, meetings, editingId, selection, shift } = props;
  const [gesture, setGesture] = useState<Gesture | null>(null);
  const [hover, setHover] = useState<Slot | null>(null);
  const [tip, setTip] = useState<{ left: number; top: number } | null>(null);
  const grid = useRef<HTMLDivElement>(null);
  const latest = useRef({ props, gesture });
  latest.current = { props, gesture };

  const stored = (day: number, hour: number): Slot => moveSlot({ day, hour }, -shift);
  const isMine = (day: number, hour: number) => mySlots.has(slotKey(stored(day, hour)));

  const changes = useMemo<CellChange[]>(
    () => (gesture && gesture.kind !== "select" ? gestureChanges(gesture, isMine) : []),
    [gesture, mySlots, shift],
  );
  const changed = useMemo(() => new Map(changes.map((c) => [`${c.day}-${c.hour}`, c.on])), [changes]);

  // A mode change cancels the gesture.
  useEffect(() => setGesture(null), [mode]);

  const running = gesture !== null;
  useEffect(() => {
    if (!running) return;
    const finish = () => {
      const { props: p, gesture: g } = latest.current;
      setGesture(null);
      if (!g) return;
      const back = (day: number, hour: number) => moveSlot({ day, hour }, -p.shift);
      if (g.kind === "select") {
        const start = back(g.startDay, g.startHour);
        const end = back(g.endDay, g.endHour);
        if (g.startDay === g.endDay && g.startHour === g.endHour) {
          const hit = p.meetings.find((m) => m.weekNumber === p.weekNumber && meetingCovers(m, start, p.shift));
          if (hit) {
            p.onMeetingClick(hit);
            return;
          }
        }
        p.onSelectionComplete(start, end);
        return;
      }
      const mine = (day: number, hour: number) => p.mySlots.has(slotKey(back(day, hour)));
      const list = gestureChanges(g, mine);
      if (list.length > 0) p.onPaint(list.map((c) => ({ ...back(c.day, c.hour), on: c.on })));
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setGesture(null);
    };
    document.addEventListener("mouseup", finish);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mouseup", finish);
      document.removeEventListener("keydown", onKey);
    };
  }, [running]);

  const onColumnDown = (day: number) => (e: ReactMouseEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    e.preventDefault();
    const hour = hourUnder(e, e.currentTarget);
    if (mode === "team") {
      props.onSelectionStart();
      setGesture({ kind: "select", startDay: day, startHour: hour, endDay: day, endHour: hour });
      return;
    }
    setGesture({ kind: isMine(day, hour) ? "erase" : "add", startDay: day, startHour: hour, endDay: day, endHour: hour });
  };

  const onEdgeDown = (day: number, run: [number, number], edge: "top" | "bottom") => (e: ReactMouseEvent) => {
    if (e.button !== 0) return;
    e.preventDefault();
    e.stopPropagation();
    const at = edge === "top" ? run[0] : run[1] - 1;
    setGesture({ kind: "resize", edge, runStart: run[0], runEnd: run[1], startDay: day, startHour: at, endDay: day, endHour: at });
  };

  const onColumnMove = (day: number) => (e: ReactMouseEvent<HTMLDivElement>) => {
    const hour = hourUnder(e, e.currentTarget);
    if (gesture) {
      const endDay = gesture.kind === "resize" ? gesture.startDay : day;
      if (gesture.endDay !== endDay || gesture.endHour !== hour) setGesture({ ...gesture, endDay, endHour: hour });
      return;
    }
    if (mode !== "team") return;
    if (!hover || hover.day !== day || hover.hour !== hour) setHover({ day, hour });
    const g = grid.current;
    if (!g) return;
    const box = g.getBoundingClientRect();
    const col = e.currentTarget.getBoundingClientRect();
    const hourBottom = col.top - box.top + ((hour + 1) / 24) * col.height;
    setTip(tipPosition(col.left - box.left, col.right - box.left, hourBottom, box.width, box.height));
  };

  const clearHover = () => {
    setHover(null);
    setTip(null);
  };

  // In paint mode during a gesture: the change when there is one, else whether the cell is mine.
  const painted = (day: number, hour: number) => changed.get(`${day}-${hour}`) ?? isMine(day, hour);

  const countAt = (day: number, hour: number) => props.freeCount(slotKey(stored(day, hour)));

  // The selection shown: the running select's span, else the panel's selection moved into view.
  const shownSelection: SlotRange | null = useMemo(() => {
    if (gesture?.kind === "select") {
      const a = { day: gesture.startDay, hour: gesture.startHour };
      const b = { day: gesture.endDay, hour: gesture.endHour };
      const [first, last] = slotIndex(a) <= slotIndex(b) ? [a, b] : [b, a];
      return { startDay: first.day, startHour: first.hour, endDay: last.day, endHour: last.hour + 1 };
    }
    return selection ? moveRange(selection, shift) : null;
  }, [gesture, selection, shift]);

  const weekMeetings = useMemo(
    () => meetings.filter((m) => m.weekNumber === props.weekNumber).map((m) => ({ meeting: m, shown: moveRange(m, shift) })),
    [meetings, props.weekNumber, shift],
  );

  const label = gesture && mode === "paint" ? dragLabel(gesture.kind, changes) : null;
  const labelDay = gesture ? (gesture.kind === "resize" ? gesture.startDay : gesture.endDay) : 0;
  const labelHour = changes.reduce((lowest, c) => Math.max(lowest, c.hour + 1), 0);

  return (
    <div
      ref={grid}
      className={`avail-week${mode === "paint" ? " avail-week--paint" : ""}`}
      onMouseLeave={clearHover}
    >
      <div className="avail-corner" />
      {dates.map((date, day) => {
        let hours = 0;
        let most = 0;
        for (let h = 0; h < 24; h++) {
          if (isMine(day, h)) hours++;
          most = Math.max(most, countAt(day, h));
        }
        const isToday = today?.day === day;
        return (
          <div key={day} className={`avail-dayhead${isToday ? " avail-dayhead--today" : ""}`}>
            <div className="avail-dayhead-name">
              {DAY_NAMES[day]} {date.getDate()}
              {isToday ? " · today" : ""}
            </div>
            <div className="avail-dayhead-sub">
              {mode === "paint" ? (hours > 0 ? `${hours} h free` : "not set") : `up to ${most} free`}
            </div>
          </div>
        );
      })}
      <div className="avail-ruler">
        {Array.from({ length: 25 }, (_, h) => (
          <div key={h} className="avail-ruler-line" style={{ top: pct(h) }}>
            {h % 2 === 0 && <span className="avail-ruler-label">{clockText(h)}</span>}
          </div>
        ))}
        {today && (
          <span className="avail-now-pill" style={{ top: pct(today.hour) }}>
            {clockText(today.hour)}
          </span>
        )}
      </div>
      {dates.map((_, day) => (
        <div
          key={day}
          className={`avail-bar${today?.day === day ? " avail-bar--today" : ""}`}
          data-day={day}
          onMouseDown={onColumnDown(day)}
          onMouseMove={onColumnMove(day)}
        >
          {Array.from({ length: 24 }, (_, hour) => {
            const level = mode === "team" ? heatLevel(countAt(day, hour), teamSize) : 0;
            const hovered = mode === "team" && !gesture && hover?.day === day && hover.hour === hour;
            return (
              <div
                key={hour}
                className={`avail-cell${level ? ` avail-cell--l${level}` : ""}${hovered ? " avail-cell--hover" : ""}`}
                data-slot={`${day}-${hour}`}
              />
            );
          })}
          {mode === "paint" &&
            dayRuns((h) => isMine(day, h) && painted(day, h)).map((run) => (
              <div key={`m${run[0]}`} className="avail-mine" style={{ top: pct(run[0]), height: pct(run[1] - run[0]) }}>
                {!gesture && (
                  <>
                    <div className="avail-edge avail-edge--top" title="Drag to resize" onMouseDown={onEdgeDown(day, run, "top")} />
                    <div className="avail-edge avail-edge--bottom" title="Drag to resize" onMouseDown={onEdgeDown(day, run, "bottom")} />
                  </>
                )}
              </div>
            ))}
          {mode === "paint" &&
            gesture &&
            dayRuns((h) => !isMine(day, h) && painted(day, h)).map((run) => (
              <div key={`g${run[0]}`} className="avail-mine avail-mine--ghost" style={{ top: pct(run[0]), height: pct(run[1] - run[0]) }} />
            ))}
          {mode === "team" &&
            weekMeetings.flatMap(({ meeting, shown }) =>
              rangeSegments(shown)
                .map((seg, i) => ({ seg, first: i === 0 }))
                .filter(({ seg }) => seg.day === day)
                .map(({ seg, first }) => (
                  <div
                    key={`${meeting.id}-${seg.day}`}
                    className={`avail-meeting${meeting.id === editingId ? " avail-meeting--active" : ""}`}
                    style={{ top: pct(seg.startHour), height: pct(seg.endHour - seg.startHour) }}
                    title={meeting.subject}
                  >
                    {first && <span className="avail-meeting-label">{meeting.subject}</span>}
                  </div>
                )),
            )}
          {mode === "team" &&
            shownSelection &&
            rangeSegments(shownSelection)
              .filter((seg) => seg.day === day)
              .map((seg) => (
                <div key="sel" className="avail-proposal" style={{ top: pct(seg.startHour), height: pct(seg.endHour - seg.startHour) }}>
                  <span className="avail-proposal-label">
                    {editingId ? "Edit" : "New"} · {clockText(seg.startHour)}–{clockText(seg.endHour)}
                  </span>
                </div>
              ))}
          {today && <div className="avail-now" style={{ top: pct(today.hour) }} />}
          {label && day === labelDay && (
            <div className="avail-drag-pill" style={{ top: `calc(${pct(labelHour)} + 4px)` }}>
              {label}
            </div>
          )}
        </div>
      ))}
      {mode === "team" && !gesture && hover && tip && (
        <div className="avail-tip" style={{ left: tip.left, top: tip.top }}>
          {DAY_NAMES[hover.day]} {clockText(hover.hour)} – {clockText(hover.hour + 1)} ·{" "}
          <b>
            {countAt(hover.day, hover.hour)} of {teamSize} free
          </b>
          {props.freeNames(slotKey(stored(hover.day, hover.hour))).length > 0 && (
            <div className="avail-tip-names">{props.freeNames(slotKey(stored(hover.day, hover.hour))).join(", ")}</div>
          )}
        </div>
      )}
    </div>
  );
}
