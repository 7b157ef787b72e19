// The organisation page's weekly calendar: the user's free hours, the team's, and meetings proposed over
// a selection, shown in a chosen time zone.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { nearestTimezone } from "../format/timezones";
import { TimezoneSelect } from "../format/TimezoneSelect";
import { useClock } from "../format/useClock";
import { useSession } from "../state/SessionProvider";
import { readStored, writeStored } from "../state/storage";
import { AvailabilityWeek, type GridMode, type StoredChange } from "./AvailabilityWeek";
import { ProposalCard, type Proposal } from "./ProposalCard";
import { useAvailability } from "./useAvailability";
import {
  computerZone,
  DAY_NAMES,
  moveChosenRange,
  moveRange,
  rangeInShownOrder,
  rangeLast,
  rangeOf,
  rangeSlots,
  slotKey,
  storedInWeek,
  todayMarker,
  weekDates,
  weekNumberOf,
  weekTitle,
  zoneShift,
  type Meeting,
  type Slot,
  type SlotRange,
} from "./weekModel";

export const MODE_KEY = "nrv-availability-mode";
const CARD_WIDTH = 280;

const readMode = (): GridMode => (readStored(MODE_KEY) === "paint" ? "paint" : "team");
const two = (n: number) => String(n).padStart(2, "0");

function spanText(r: SlotRange): string {
  const start = `${DAY_NAMES[r.startDay]} ${two(r.startHour)}:00`;
  const end = `${two(r.endHour)}:00`;
  return r.endDay === r.startDay ? `${start} – ${end}` : `${start} – ${DAY_NAMES[r.endDay]} ${end}`;
}

export function AvailabilityPanel() {
  const { account, server } = useSession();
  const now = useClock();
  const [mode, setModeState] = useState<GridMode>(readMode);
  const [week, setWeek] = useState(() => Math.max(1, weekNumberOf(new Date())));
  const [zone, setZone] = useState<string>(() => account?.timezone || nearestTimezone(computerZone()));
  const zoneChosen = useRef(false);
  // The save status belongs to the server the hours were painted for: another server's week shows none.
  const [saved, setSaved] = useState<{ server: string; state: "none" | "saving" | "saved" }>({ server: "", state: "none" });
  const saveState = saved.server === (server ?? "") ? saved.state : "none";
  const [selection, setSelection] = useState<SlotRange | null>(null);
  const [proposal, setProposal] = useState<Proposal | null>(null);
  const [editingId, setEditingId] = useState<string | null>(null);
  const data = useAvailability(week);
  const { users, availability } = data;

  // The account's zone, once it is known, unless the user already chose one.
  useEffect(() => {
    if (!zoneChosen.current && account?.timezone) setZone(account.timezone);
  }, [account?.timezone]);

  const shift = zoneShift(zone, computerZone(), week);
  const dates = useMemo(() => weekDates(week), [week]);
  const today = todayMarker(now, week, shift);
  const handle = account?.handle?.toLowerCase() ?? "";
  const mine = useMemo(() => new Set(availability[handle] ?? []), [availability, handle]);
  const teamSize = users.length;

  const freeBySlot = useMemo(() => {
    const names = new Map<string, string[]>();
    for (const u of users) {
      for (const key of availability[u.handle.toLowerCase()] ?? []) {
        const list = names.get(key) ?? [];
        list.push(u.displayName || u.handle);
        names.set(key, list);
      }
    }
    return names;
  }, [users, availability]);

  const closeProposal = useCallback(() => {
    setProposal(null);
    setSelection(null);
    setEditingId(null);
  }, []);

  // A proposal belongs to the server it was made on: a switch of server closes it, so its save or delete
  // can't land on the new one.
  useEffect(() => closeProposal(), [server, closeProposal]);

  // The proposal is held as shown: when the shown zone turns (the zone box changed from the keyboard, the
  // account's zone read, a week with another offset), it moves with it and keeps the time selected.
  const proposalShift = useRef(shift);
  useLayoutEffect(() => {
    const hours = shift - proposalShift.current;
    proposalShift.current = shift;
    if (hours !== 0) setProposal((p) => (p ? { ...p, ...moveChosenRange(p, hours) } : p));
  }, [shift]);

  const setMode = (m: GridMode) => {
    setModeState(m);
    writeStored(MODE_KEY, m);
    if (m === "paint") closeProposal();
  };

  const onPaint = async (changes: StoredChange[]) => {
    const next = new Set(mine);
    for (const c of changes) {
      if (c.on) next.add(slotKey(c));
      else next.delete(slotKey(c));
    }
    const from = server ?? "";
    setSaved({ server: from, state: "saving" });
    await data.setMyAvailability(next);
    setSaved((s) => (s.server === from ? { server: from, state: "saved" } : s));
  };

  const onSelectionComplete = (a: Slot, b: Slot) => {
    const range = rangeInShownOrder(a, b, shift);
    setSelection(range);
    setEditingId(null);
    setProposal({ ...moveRange(range, shift), subject: "" });
  };

  const onMeetingClick = (m: Meeting) => {
    if (!data.canEdit(m)) return;
    const range = rangeOf({ day: m.startDay, hour: m.startHour }, rangeLast(m));
    setSelection(range);
    setEditingId(m.id);
    setProposal({ ...moveRange(range, shift), subject: m.subject });
  };

  const save = async () => {
    if (!proposal) return;
    const stored = storedInWeek(proposal, shift, week);
    const id = editingId;
    closeProposal();
    await data.saveMeeting({ ...stored, subject: proposal.subject }, id);
  };

  const discard = async () => {
    const id = editingId;
    closeProposal();
    if (id) await data.removeMeeting(id);
  };

  // Escape or a press outside the card closes an open proposal.
  useEffect(() => {
    if (!proposal) return;
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && closeProposal();
    const onDown = () => closeProposal();
    document.addEventListener("keydown", onKey);
    document.addEventListener("mousedown", onDown);
    return () => {
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("mousedown", onDown);
    };
  }, [proposal !== null, closeProposal]);

  // The card sits beside the grid cell of the selection's end.
  const body = useRef<HTMLDivElement>(null);
  const card = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<{ left: number; top: number } | null>(null);
  const endCell = proposal ? rangeLast(proposal) : null;
  const placeCard = useCallback(() => {
    const b = body.current;
    const c = card.current;
    if (!b || !c || !endCell) return setPlace(null);
    const cell = b.querySelector<HTMLElement>(`.avail-bar [data-slot="${slotKey(endCell)}"]`);
    if (!cell) return setPlace(null);
    const bb = b.getBoundingClientRect();
    const cb = cell.getBoundingClientRect();
    const cellLeft = cb.left - bb.left + b.scrollLeft;
    let left = cb.right - bb.left + b.scrollLeft + 8;
    if (left + CARD_WIDTH > b.clientWidth + b.scrollLeft) left = cellLeft - (CARD_WIDTH + 8);
    left = Math.max(6, left);
    const top = Math.max(6, Math.min(cb.top - bb.top + b.scrollTop, b.clientHeight - c.offsetHeight - 8));
    setPlace({ left, top });
  }, [endCell?.day, endCell?.hour]);
  useLayoutEffect(() => {
    placeCard();
    if (!proposal) return;
    const observer = new ResizeObserver(placeCard);
    if (body.current) observer.observe(body.current);
    if (card.current) observer.observe(card.current);
    return () => observer.disconnect();
  }, [placeCard, proposal !== null]);

  const freeForAll = useMemo(() => {
    if (!selection) return 0;
    const keys = rangeSlots(selection).map(slotKey);
    return users.filter((u) => {
      const set = new Set(availability[u.handle.toLowerCase()] ?? []);
      return keys.every((key) => set.has(key));
    }).length;
  }, [selection, users, availability]);

  const hint = "Drag down a day to propose a meeting · click a meeting to edit it";
  return (
    <div className="avail-panel">
      <div className="dk-toolbar">
        <div className="dk-seg" role="group" aria-label="Show">
          <button type="button" aria-pressed={mode === "team"} onClick={() => setMode("team")}>
            Team
          </button>
          <button type="button" aria-pressed={mode === "paint"} onClick={() => setMode("paint")}>
            Paint Mine
          </button>
        </div>
        <span className="dk-sep" />
        <button
          type="button"
          className="dk-btn dk-btn--icon"
          aria-label="Previous week"
          title="Previous week"
          disabled={week <= 1}
          onClick={() => setWeek((w) => Math.max(1, w - 1))}
        >
          <img className="dk-icon" src="assets/arrow_left.svg" alt="" />
        </button>
        <span className="avail-week-title">{weekTitle(week)}</span>
        <button type="button" className="dk-btn dk-btn--icon" aria-label="Next week" title="Next week" onClick={() => setWeek((w) => w + 1)}>
          <img className="dk-icon" src="assets/arrow_right.svg" alt="" />
        </button>
        <button type="button" className="dk-btn" onClick={() => setWeek(Math.max(1, weekNumberOf(new Date())))}>
          Today
        </button>
        <span className="dk-grow" />
        <span className="avail-legend">
          {mode === "paint" ? (
            <>
              busy <span className="avail-swatch avail-swatch--busy" />
              <span className="avail-swatch avail-swatch--mine" /> free
            </>
          ) : (
            <>
              0 free <span className="avail-swatch avail-swatch--busy" />
              {[1, 2, 3, 4].map((l) => (
                <span key={l} className={`avail-swatch avail-swatch--l${l}`} />
              ))}{" "}
              {teamSize} free
            </>
          )}
        </span>
        <TimezoneSelect
          className="dk-field avail-zone"
          aria-label="Timezone"
          value={zone}
          onChange={(z) => {
            zoneChosen.current = true;
            setZone(z);
          }}
        />
      </div>
      {data.error && (
        <div className="dk-error avail-error">
          <span className="dk-grow">{data.error}</span>
          <button type="button" className="dk-btn" onClick={data.clearError}>
            OK
          </button>
        </div>
      )}
      <div className="avail-body" ref={body}>
        {!data.availabilityLoaded ? (
          <div className="avail-loading dk-muted">Loading availability…</div>
        ) : (
          <AvailabilityWeek
            mode={mode}
            weekNumber={week}
            dates={dates}
            today={today}
            mySlots={mine}
            freeCount={(key) => freeBySlot.get(key)?.length ?? 0}
            freeNames={(key) => freeBySlot.get(key) ?? []}
            teamSize={teamSize}
            meetings={data.meetings}
            editingId={editingId}
            selection={selection}
            shift={shift}
            onPaint={onPaint}
            onSelectionStart={closeProposal}
            onSelectionComplete={onSelectionComplete}
            onMeetingClick={onMeetingClick}
          />
        )}
        {proposal && (
          <ProposalCard
            ref={card}
            proposal={proposal}
            dates={dates}
            existing={editingId !== null}
            style={place ? { left: place.left, top: place.top } : { visibility: "hidden", left: 0, top: 0 }}
            onChange={setProposal}
            onSave={save}
            onDiscard={discard}
          />
        )}
      </div>
      <div className="dk-footer">
        {mode === "paint" ? (
          <>
            <span>
              Painting <b>your</b> hours
            </span>
            <span className="dk-sep" />
            <span className="dk-grow">Drag on empty time to add · drag on marked time to clear · drag an edge to resize</span>
            <span>
              <b>{mine.size} h</b> a week
              {!data.error && saveState === "saving" ? " · saving…" : !data.error && saveState === "saved" ? " · saved" : ""}
            </span>
          </>
        ) : proposal ? (
          <>
            <span>
              Selected <b>{spanText(proposal)}</b>
            </span>
            <span className="dk-sep" />
            <span className="dk-grow">
              Free for all of it: <b>{freeForAll} of {teamSize}</b>
            </span>
            <span>{hint}</span>
          </>
        ) : (
          <>
            <span className="dk-grow">
              <b>{teamSize}</b> {teamSize === 1 ? "person" : "people"}
            </span>
            <span>{hint}</span>
          </>
        )}
      </div>
    </div>
  );
}
