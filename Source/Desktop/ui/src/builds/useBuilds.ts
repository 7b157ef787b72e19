// The build drive's list: loaded on first show and whenever the window regains focus, while signed in to a
// server with the organization features.
import { useCallback, useEffect, useRef, useState } from "react";
import { apiPath } from "../service/apiPath";
import { panelErrorText } from "../service/classifyError";
import { rejectionText, type PageError } from "../service/errors";
import { tellLateFailure } from "../service/lateFailure";
import { useApi } from "../service/useApi";
import { useSession } from "../state/SessionProvider";
import type { Build, PendingUpload } from "./buildRules";

interface ListAnswer {
  builds?: Build[];
  count?: number;
  bytes?: number;
  pending?: PendingUpload | null;
}

export interface BuildsValue {
  loaded: boolean;
  builds: Build[];
  count: number;
  bytes: number;
  pending: PendingUpload | null;
  error: string | null;
  setError(text: string | null): void;
  refresh(): void;
  rename(id: string, name: string): Promise<void>;
  retag(id: string, platform: string): Promise<void>;
  remove(id: string): Promise<void>;
}

export function useBuilds(): BuildsValue {
  const api = useApi();
  const { server, signedIn, organizationEnabled } = useSession();
  // The list is held with the server it was read from: after a switch another server's builds and
  // unfinished upload are not shown, nor continued or discarded here, until this one's list answers.
  const [held, setHeld] = useState<{ server: string; list: ListAnswer } | null>(null);
  const list = held !== null && held.server === (server ?? "") ? held.list : null;
  // The error is held with the server it concerns: a failure on one server is not shown on another's drive.
  const [error, setErrorText] = useState<{ text: string; load: boolean; server: string } | null>(null);
  const live = useRef(true);
  const generation = useRef(0);
  const enabled = signedIn && organizationEnabled;

  const load = useCallback(() => {
    if (!enabled) return;
    const mine = ++generation.current;
    const from = server ?? "";
    api<ListAnswer>("GET", "/api/builds").then(
      (answer) => {
        if (!live.current || mine !== generation.current) return;
        setHeld({ server: from, list: answer ?? {} });
        setErrorText((e) => (e?.load && e.server === from ? null : e));
      },
      (e: PageError) => {
        if (!live.current || mine !== generation.current) return;
        // A page-wide failure is shown as its banner and leaves the panel's error as it was: an action's
        // failure or a stopped transfer stays reported.
        const text = panelErrorText(e);
        if (text !== null) setErrorText({ text, load: true, server: from });
      },
    );
  }, [api, server, enabled]);
  // An action started on one server may end after a switch to another: its reload reads the list of the
  // server chosen now, so the older server's answer neither replaces that list nor outdates its read.
  const loadNow = useRef(load);
  loadNow.current = load;
  const refresh = useCallback(() => loadNow.current(), []);

  useEffect(() => {
    live.current = true;
    load();
    window.addEventListener("focus", load);
    return () => {
      live.current = false;
      window.removeEventListener("focus", load);
    };
  }, [load]);

  // An action's outcome is reported on the server it was made on: once the page has turned to another,
  // its failure is not shown there, nor does its success clear that server's error. A failure the drive
  // can no longer show (turned to another server, or the panel closed) is told by the page's notices.
  const serverNow = useRef(server ?? "");
  serverNow.current = server ?? "";
  const setError = useCallback(
    (text: string | null) => setErrorText(text === null ? null : { text, load: false, server: serverNow.current }),
    [],
  );
  const change = useCallback(
    async (what: string, call: () => Promise<unknown>) => {
      const from = serverNow.current;
      try {
        await call();
        if (serverNow.current === from) setError(null);
      } catch (e) {
        if (live.current && serverNow.current === from) setError(rejectionText(e));
        else tellLateFailure(what, e, from);
      }
      refresh();
    },
    [refresh, setError],
  );
  const nameOf = (id: string) => (Array.isArray(list?.builds) ? list.builds : []).find((b) => b.id === id)?.name ?? "the build";

  return {
    loaded: list !== null,
    builds: Array.isArray(list?.builds) ? list.builds : [],
    count: list?.count ?? 0,
    bytes: list?.bytes ?? 0,
    pending: list?.pending ?? null,
    error: error !== null && error.server === (server ?? "") ? error.text : null,
    setError,
    refresh,
    rename: (id, name) => change(`Renaming ${nameOf(id)}`, () => api("PATCH", apiPath("builds", id), { name })),
    retag: (id, platform) => change(`Changing the platform of ${nameOf(id)}`, () => api("PATCH", apiPath("builds", id), { platform })),
    remove: (id) => change(`Deleting ${nameOf(id)}`, () => api("DELETE", apiPath("builds", id))),
  };
}
