// The server preferences editor: checks what it can before sending, sends only the changed keys and puts
// the server's refusal of one preference next to its field.
import { Fragment, useEffect, useState } from "react";
import { panelErrorText } from "../service/classifyError";
import type { PageError } from "../service/errors";
import { tellLateFailure } from "../service/lateFailure";
import { useAlive } from "../service/useAlive";
import { useApi } from "../service/useApi";
import { TimezoneSelect } from "../format/TimezoneSelect";
import { useSession } from "../state/SessionProvider";
import { CheckBox } from "../ui/CheckBox";
import { CollapsiblePanel, readFolded } from "../ui/CollapsiblePanel";
import { FooterButtons } from "../ui/FooterButtons";
import { SettingRow } from "../ui/SettingRow";
import { Tooltip } from "../ui/Tooltip";
import {
  badPreferenceMessage,
  changedKeys,
  changedSet,
  checkFailures,
  fieldTip,
  numberFieldValue,
  saveTip,
  SCOPE_CHOICES,
  sentence,
  visibleSections,
  type PreferenceField,
  type Preferences,
} from "./preferences";

export function PreferencesPanel({ query }: { query: string }) {
  const api = useApi();
  const session = useSession();
  const [saved, setSaved] = useState<Preferences | null>(null);
  const [working, setWorking] = useState<Preferences>({});
  const [loadError, setLoadError] = useState<string | null>(null);
  // `whole` is the refusal as the server worded it, for when a search hides the field it concerns.
  const [fieldError, setFieldError] = useState<{ key: string; message: string; whole: string } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  // The sections folded away, whose fields (and the errors under them) are not drawn.
  const [folded, setFolded] = useState<ReadonlySet<string>>(() => readFolded());
  const alive = useAlive();

  useEffect(() => {
    let live = true;
    api<Preferences>("GET", "/api/preferences").then(
      (prefs) => {
        if (!live) return;
        setSaved(prefs ?? {});
        setWorking(prefs ?? {});
      },
      (e: PageError) => live && setLoadError(panelErrorText(e)),
    );
    return () => {
      live = false;
    };
  }, [api]);

  const changed = saved ? new Set(changedKeys(saved, working)) : new Set<string>();
  const failures = saved ? checkFailures(saved, working) : {};
  const failureCount = Object.keys(failures).length;
  const dirty = changed.size > 0;

  const set = (key: string, value: unknown) => {
    setWorking((w) => ({ ...w, [key]: value }));
    setFieldError(null);
  };

  const save = async () => {
    if (!saved) return;
    setError(null);
    setSaving(true);
    const sent = working;
    const server = session.server;
    try {
      const answer = (await api<Preferences>("PUT", "/api/preferences", changedSet(saved, sent))) ?? {};
      setSaved(answer);
      // Values edited while the save ran were not in it: they stay in the working copy, still changed.
      setWorking((w) => ({ ...answer, ...Object.fromEntries(Object.keys(w).filter((k) => w[k] !== sent[k]).map((k) => [k, w[k]])) }));
      session.refresh();
    } catch (e) {
      const err = e as PageError;
      // The editor was left while the save ran: it can't show the refusal, the page's notices do, so the
      // values are not taken as saved.
      if (!alive.current) {
        const told = err.code === "bad-preference" ? { ...err, message: sentence(err.message) } : err;
        return tellLateFailure("Saving the preferences", told, server);
      }
      const key = (err.body as { key?: unknown } | undefined)?.key;
      if (err.code === "bad-preference" && typeof key === "string") setFieldError({ key, message: badPreferenceMessage(err.message, key), whole: sentence(err.message) });
      else setError(panelErrorText(err));
    } finally {
      setSaving(false);
    }
  };

  const saveButton = (
    <FooterButtons>
      <Tooltip text={saveTip(failureCount)}>
        <button
          type="button"
          className={`bl-btn bl-btn--wide${dirty ? " bl-btn--primary" : ""}`}
          disabled={!saved || !dirty || failureCount > 0 || saving}
          onClick={() => void save()}
        >
          {saving ? "Saving…" : dirty ? "Save Preferences *" : "Save Preferences"}
        </button>
      </Tooltip>
    </FooterButtons>
  );

  if (!saved) {
    return (
      <>
        <div className="admin-note">{loadError ?? "Loading preferences…"}</div>
        {saveButton}
      </>
    );
  }

  const control = (field: PreferenceField, bad: boolean) => {
    const id = `pref-${field.key}`;
    const value = working[field.key];
    const badClass = bad ? " bl-bad" : "";
    switch (field.control) {
      case "check":
        return (
          <CheckBox id={id} checked={value === true} dim={field.dim} onChange={(v) => set(field.key, v)}>
            {field.checkLabel}
          </CheckBox>
        );
      case "text":
        return (
          <input id={id} className={`bl-text${badClass}`} value={typeof value === "string" ? value : ""} onChange={(e) => set(field.key, e.target.value)} />
        );
      case "number":
        return (
          <span className={`bl-num${badClass}`}>
            <input
              id={id}
              type="number"
              value={typeof value === "number" || typeof value === "string" ? String(value) : ""}
              onChange={(e) => set(field.key, numberFieldValue(e.target.value))}
            />
            {field.unit && <span className="bl-num-unit">{field.unit}</span>}
          </span>
        );
      case "timezone":
        return <TimezoneSelect id={id} className={`bl-select${badClass}`} value={typeof value === "string" ? value : null} onChange={(z) => set(field.key, z)} />;
      case "scope":
        return (
          <select id={id} className={`bl-select${badClass}`} value={typeof value === "string" ? value : ""} onChange={(e) => set(field.key, e.target.value)}>
            {SCOPE_CHOICES.map((c) => (
              <option key={c.value} value={c.value}>
                {c.label}
              </option>
            ))}
          </select>
        );
    }
  };

  const sections = visibleSections(query);
  // A refusal of a field the search hides, or that sits in a folded section, is shown above the sections,
  // or it would not be seen at all.
  const hiddenRefusal =
    fieldError && !sections.some((s) => !folded.has(`server:${s.section}`) && s.fields.some((f) => f.key === fieldError.key)) ? fieldError.whole : null;
  return (
    <>
      {(error ?? hiddenRefusal) && <div className="bl-err bl-err--block">{error ?? hiddenRefusal}</div>}
      {sections.length === 0 && <div className="admin-note">No preferences match “{query.trim()}”.</div>}
      {sections.map(({ section, fields }) => (
        <CollapsiblePanel
          key={section}
          id={`server:${section}`}
          title={section}
          onToggle={(open) =>
            setFolded((f) => {
              const next = new Set(f);
              if (open) next.delete(`server:${section}`);
              else next.add(`server:${section}`);
              return next;
            })
          }
        >
          <div className="bl-rowgroup">
            {fields.map((field) => {
              const message = failures[field.key] ?? (fieldError?.key === field.key ? fieldError.message : null);
              return (
                <Fragment key={field.key}>
                  <SettingRow
                    label={field.label}
                    htmlFor={field.control === "check" ? undefined : `pref-${field.key}`}
                    changed={changed.has(field.key)}
                    gap={field.gap}
                    tip={fieldTip(field)}
                  >
                    {control(field, message !== null)}
                  </SettingRow>
                  {message !== null ? (
                    <SettingRow label="">
                      <span className="bl-err">{message}</span>
                    </SettingRow>
                  ) : (
                    field.hint && (
                      <SettingRow label="">
                        <span className="bl-hint">{field.help}</span>
                      </SettingRow>
                    )
                  )}
                </Fragment>
              );
            })}
          </div>
        </CollapsiblePanel>
      ))}
      {saveButton}
    </>
  );
}
