// The page's settings and the two service settings shown with them.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { runCommand } from "../service/daemon";
import type { PageError } from "../service/errors";
import { applyTheme, parseSettings, SETTINGS_KEY, type PageSettings } from "./settings";
import { readStored, writeStored } from "./storage";

export interface SettingsValue extends PageSettings {
  setAppTheme(v: string): void;
  setShowServerNames(v: boolean): void;
  setShowMemberTimezones(v: boolean): void;
  setWarningsEnabled(v: boolean): void;
  setListChangesHint(v: boolean): void;
  allowUncheckedEdits: boolean;
  setAllowUncheckedEdits(v: boolean): Promise<void>;
  caDisabled: boolean;
  setCaDisabled(v: boolean): Promise<void>;
  daemonError: string | null;
}

const SettingsContext = createContext<SettingsValue | null>(null);

interface Turns {
  asked: number;
  shown: number;
}

// Whether the answer of the read or change numbered `turn` may be shown; noted as shown when it may.
function mayShow(turns: Turns, turn: number): boolean {
  if (turn <= turns.shown) return false;
  turns.shown = turn;
  return true;
}

export function SettingsProvider({ children }: { children: ReactNode }) {
  const [settings, setSettings] = useState<PageSettings>(() => parseSettings(readStored(SETTINGS_KEY)));
  const [allowUncheckedEdits, setAllow] = useState(false);
  const [caDisabled, setCa] = useState(false);
  const [daemonError, setDaemonError] = useState<string | null>(null);
  // Each read or change of a service setting is numbered as it is asked, and its answer is shown only when
  // no answer asked after it has been shown: a start-up read answering late can't undo a change, and a
  // change that failed takes nothing from the answers around it.
  const turns = useRef({ allow: { asked: 0, shown: 0 }, ca: { asked: 0, shown: 0 } });

  useEffect(() => writeStored(SETTINGS_KEY, JSON.stringify(settings)), [settings]);
  useEffect(() => applyTheme(settings.appTheme), [settings.appTheme]);

  useEffect(() => {
    let alive = true;
    const allowTurn = ++turns.current.allow.asked;
    const caTurn = ++turns.current.ca.asked;
    runCommand<{ allowUncheckedEdits?: unknown }>(["settings"]).then(
      (a) => alive && mayShow(turns.current.allow, allowTurn) && setAllow(a?.allowUncheckedEdits === true),
      () => {},
    );
    runCommand<{ caDisabled?: unknown }>(["trust-policy"]).then(
      (a) => alive && mayShow(turns.current.ca, caTurn) && setCa(a?.caDisabled === true),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, []);

  const set = useCallback(<K extends keyof PageSettings>(key: K, value: PageSettings[K]) => setSettings((s) => ({ ...s, [key]: value })), []);

  const setAllowUncheckedEdits = useCallback(async (value: boolean) => {
    setDaemonError(null);
    const turn = ++turns.current.allow.asked;
    try {
      const a = await runCommand<{ value?: unknown }>(["settings", "set", "allow-unchecked-edits", value ? "true" : "false"]);
      if (mayShow(turns.current.allow, turn)) setAllow(a?.value === true);
    } catch (e) {
      setDaemonError((e as PageError).message);
    }
  }, []);

  const setCaDisabled = useCallback(async (value: boolean) => {
    setDaemonError(null);
    const turn = ++turns.current.ca.asked;
    try {
      const a = await runCommand<{ caDisabled?: unknown }>(["trust-policy", value ? "--disable-ca" : "--enable-ca"]);
      if (mayShow(turns.current.ca, turn)) setCa(a?.caDisabled === true);
    } catch (e) {
      setDaemonError((e as PageError).message);
    }
  }, []);

  const value = useMemo<SettingsValue>(
    () => ({
      ...settings,
      setAppTheme: (v) => set("appTheme", v),
      setShowServerNames: (v) => set("showServerNames", v),
      setShowMemberTimezones: (v) => set("showMemberTimezones", v),
      setWarningsEnabled: (v) => set("warningsEnabled", v),
      setListChangesHint: (v) => set("listChangesHint", v),
      allowUncheckedEdits,
      setAllowUncheckedEdits,
      caDisabled,
      setCaDisabled,
      daemonError,
    }),
    [settings, set, allowUncheckedEdits, setAllowUncheckedEdits, caDisabled, setCaDisabled, daemonError],
  );
  return <SettingsContext.Provider value={value}>{children}</SettingsContext.Provider>;
}

export function useSettings(): SettingsValue {
  const value = useContext(SettingsContext);
  if (!value) throw new Error("useSettings needs a SettingsProvider");
  return value;
}
