// The availability panel's data for one shown week: everybody's free hours as stored slot keys, the
// week's meetings, and the calls that change them.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { panelErrorText } from "../service/classifyError";
import type { PageError } from "../service/errors";
import { tellLateFailure } from "../service/lateFailure";
import { useApi } from "../service/useApi";
import { usePeople, type PersonRecord } from "../state/PeopleProvider";
import { useSession } from "../state/SessionProvider";
import {
  hourNumbersOfSlotKeys,
  meetingFromServer,
  slotKeysOfHourNumbers,
  slotTime,
  weekDay,
  type Meeting,
  type WeekRange,
} from "./weekModel";

export interface MeetingDraft extends WeekRange {
  subject: string;
}

export interface AvailabilityValue {
  users: PersonRecord[];
  availability: Record<string, string[]>;
  availabilityLoaded: boolean;
  meetings: Meeting[];
  setMyAvailability(keys: Set<string>): Promise<void>;
  saveMeeting(meeting: MeetingDraft, id: string | null): Promise<void>;
  removeMeeting(id: string): Promise<void>;
  canEdit(meeting: Meeting): boolean;
  error: string | null;
  clearError(): void;
}

export function availabilityPath(projectId: string | null | undefined): string {
  return projectId ? `/api/availability?project=${encodeURIComponent(projectId)}` : "/api/availability";
}

export function meetingsPath(week: number): string {
  const from = weekDay(week).toISOString();
  const to = weekDay(week + 1).toISOString();
  return `/api/meetings?from=${encodeURIComponent(from)}&to=${encodeURIComponent(to)}`;
}

export function meetingBody(m: MeetingDraft) {
  return {
    subject: m.subject.trim() || "Untitled meeting",
    startsAt: slotTime(m.startWeek, m.startDay, m.startHour),
    endsAt: slotTime(m.endWeek, m.endDay, m.endHour),
  };
}

interface People {
  people?: { handle?: unknown; slots?: unknown }[];
}

const NO_SLOTS: Record<string, string[]> = {};
const NO_MEETINGS: Meeting[] = [];

export function useAvailability(week: number): AvailabilityValue {
  const api = useApi();
  const { server, signedIn, workspace, account, isAdmin } = useSession();
  const { members } = usePeople();
  const projectId = workspace?.projectId ?? null;
  // Hours and meetings are held with the server (and, for hours, the project) they were read from: after a
  // switch none of the other server's show, and nothing can be painted over them, until the new read.
  const key = `${server ?? ""}\n${projectId ?? ""}`;
  const keyNow = useRef(key);
  keyNow.current = key;
  const [held, setHeld] = useState<{ key: string; slots: Record<string, string[]>; loaded: boolean }>({ key, slots: {}, loaded: false });
  const availability = held.key === key ? held.slots : NO_SLOTS;
  const availabilityLoaded = held.key === key && held.loaded;
  // Changes the hours held for the server and project read from, when they are still the chosen ones.
  const setAvailabilityOf = useCallback(
    (of: string, change: (slots: Record<string, string[]>) => Record<string, string[]>, loaded?: boolean) => {
      if (of !== keyNow.current) return;
      setHeld((h) => {
        const slots = h.key === of ? h.slots : NO_SLOTS;
        return { key: of, slots: change(slots), loaded: loaded ?? (h.key === of && h.loaded) };
      });
    },
    [],
  );
  const [heldMeetings, setMeetings] = useState<{ server: string; list: Meeting[] }>({ server: server ?? "", list: [] });
  const meetings = heldMeetings.server === (server ?? "") ? heldMeetings.list : NO_MEETINGS;
  // The panel error is held with the server it came from: after a switch it is not shown over the other
  // server's week, and a call to the server left that fails later is told by the page's notices instead.
  const serverNow = useRef(server ?? "");
  serverNow.current = server ?? "";
  const [heldError, setHeldError] = useState<{ server: string; text: string } | null>(null);
  const error = heldError !== null && heldError.server === (server ?? "") ? heldError.text : null;
  const failed = useCallback((from: string, what: string, e: unknown) => {
    if (from === serverNow.current) setHeldError({ server: from, text: (e as PageError)?.message ?? String(e) });
    else tellLateFailure(what, e, from);
  }, []);
  const [availabilityRound, setAvailabilityRound] = useState(0);
  const [meetingsRound, setMeetingsRound] = useState(0);
  const meetingsCall = useRef(0);
  // The user's own hours as painted here win over a read sent before the latest paint, or while a save was
  // still on its way: that read may predate the save, and the next paint would send the older set and lose
  // the hours painted since.
  const paints = useRef(0);
  const saving = useRef(0);
  const ownKey = useRef<string | null>(null);
  ownKey.current = account?.handle?.toLowerCase() ?? null;

  const show = useCallback((from: string, e: unknown) => {
    const text = panelErrorText(e as PageError);
    if (text && from === serverNow.current) setHeldError({ server: from, text });
  }, []);

  useEffect(() => {
    if (!signedIn) return;
    let alive = true;
    const readFor = key;
    const readFrom = serverNow.current;
    const paintsBefore = paints.current;
    const savingBefore = saving.current;
    api<People>("GET", availabilityPath(projectId)).then(
      (answer) => {
        if (!alive) return;
        const out: Record<string, string[]> = {};
        for (const p of Array.isArray(answer?.people) ? answer.people : []) {
          if (typeof p?.handle !== "string") continue;
          out[p.handle.toLowerCase()] = slotKeysOfHourNumbers(Array.isArray(p.slots) ? p.slots : []);
        }
        const own = ownKey.current;
        if ((paints.current !== paintsBefore || savingBefore > 0) && own) {
          setAvailabilityOf(
            readFor,
            (held) => {
              const next = { ...out };
              if (held[own]) next[own] = held[own];
              return next;
            },
            true,
          );
        } else setAvailabilityOf(readFor, () => out, true);
      },
      (e) => {
        if (!alive) return;
        show(readFrom, e);
        setAvailabilityOf(readFor, (held) => held, true);
      },
    );
    return () => {
      alive = false;
    };
  }, [api, key, signedIn, projectId, availabilityRound, show, setAvailabilityOf]);

  useEffect(() => {
    if (!signedIn) return;
    const call = ++meetingsCall.current;
    const from = server ?? "";
    api<{ meetings?: Record<string, unknown>[] }>("GET", meetingsPath(week)).then(
      (answer) => {
        if (call !== meetingsCall.current) return;
        const list = Array.isArray(answer?.meetings) ? answer.meetings : [];
        setMeetings({ server: from, list: list.map((m) => meetingFromServer(m ?? {})).filter((m): m is Meeting => m !== null) });
      },
      (e) => call === meetingsCall.current && show(from, e),
    );
  }, [api, server, signedIn, week, meetingsRound, show]);
  useEffect(() => () => void (meetingsCall.current += 1), []);

  const handle = account?.handle ?? null;
  const setMyAvailability = useCallback(
    async (keys: Set<string>) => {
      if (!handle) return;
      paints.current += 1;
      setAvailabilityOf(keyNow.current, (a) => ({ ...a, [handle.toLowerCase()]: [...keys] }));
      saving.current += 1;
      const from = serverNow.current;
      try {
        await api("PUT", "/api/availability", { slots: hourNumbersOfSlotKeys(keys) });
        saving.current -= 1;
      } catch (e) {
        saving.current -= 1;
        failed(from, "Saving your hours", e);
        setAvailabilityRound((r) => r + 1);
      }
    },
    [api, handle, failed, setAvailabilityOf],
  );

  const saveMeeting = useCallback(
    async (meeting: MeetingDraft, id: string | null) => {
      const from = serverNow.current;
      try {
        if (id) await api("PATCH", `/api/meetings/${encodeURIComponent(id)}`, meetingBody(meeting));
        else await api("POST", "/api/meetings", meetingBody(meeting));
      } catch (e) {
        failed(from, id ? "Changing the meeting" : "Proposing the meeting", e);
      }
      setMeetingsRound((r) => r + 1);
    },
    [api, failed],
  );

  const removeMeeting = useCallback(
    async (id: string) => {
      const from = serverNow.current;
      try {
        await api("DELETE", `/api/meetings/${encodeURIComponent(id)}`);
      } catch (e) {
        failed(from, "Deleting the meeting", e);
      }
      setMeetingsRound((r) => r + 1);
    },
    [api, failed],
  );

  const canEdit = useCallback(
    (m: Meeting) => isAdmin || (!!handle && m.proposer.toLowerCase() === handle.toLowerCase()),
    [isAdmin, handle],
  );

  const users = useMemo(() => members.map((m) => ({ ...m, username: m.handle })), [members]);
  const clearError = useCallback(() => setHeldError(null), []);
  return { users, availability, availabilityLoaded, meetings, setMyAvailability, saveMeeting, removeMeeting, canEdit, error, clearError };
}
