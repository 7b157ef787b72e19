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

export function SettingsProvider({ children }: { children: ReactNode }) {
  const [settings, setSettings] = useState<PageSettings>(() => parseSettings(readStored(SETTINGS_KEY)));
  const [allowUncheckedEdits, setAllow] = useState(false);
  const [caDisabled, setCa] = useState(false);
  const [daemonError, setDaemonError] = useState<string | null>(null);
  // Counts the changes asked of each service setting: an answer older than the newest change (the start-up
  // read included) would show the value from before it.
  const changes = useRef({ allow: 0, ca: 0 });

  useEffect(() => writeStored(SETTINGS_KEY, JSON.stringify(settings)), [settings]);
  useEffect(() => applyTheme(settings.appTheme), [settings.appTheme]);

  useEffect(() => {
    let alive = true;
    const asked = { ...changes.current };
    runCommand<{ allowUncheckedEdits?: unknown }>(["settings"]).then(
      (a) => alive && asked.allow === changes.current.allow && setAllow(a?.allowUncheckedEdits === true),
      () => {},
    );
    runCommand<{ caDisabled?: unknown }>(["trust-policy"]).then(
      (a) => alive && asked.ca === changes.current.ca && setCa(a?.caDisabled === true),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, []);

  const set = useCallback(<K extends keyof PageSettings>(key: K, value: PageSettings[K]) => setSettings((s) => ({ ...s, [key]: value })), []);

  const setAllowUncheckedEdits = useCallback(async (value: boolean) => {
    setDaemonError(null);
    const asked = ++changes.current.allow;
    try {
      const a = await runCommand<{ value?: unknown }>(["settings", "set", "allow-unchecked-edits", value ? "true" : "false"]);
      if (asked === changes.current.allow) setAllow(a?.value === true);
    } catch (e) {
      setDaemonError((e as PageError).message);
    }
  }, []);

  const setCaDisabled = useCallback(async (value: boolean) => {
    setDaemonError(null);
    const asked = ++changes.current.ca;
    try {
      const a = await runCommand<{ caDisabled?: unknown }>(["trust-policy", value ? "--disable-ca" : "--enable-ca"]);
      if (asked === changes.current.ca) setCa(a?.caDisabled === true);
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
