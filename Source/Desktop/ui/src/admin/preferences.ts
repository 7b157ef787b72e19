// The server preference fields, their client-side checks, the changed set of a save and the search.
export type PreferenceControl = "text" | "timezone" | "check" | "number" | "scope";
export type PreferenceSection = "Server" | "Files" | "People" | "Organization";

export interface PreferenceField {
  section: PreferenceSection;
  key: string;
  label: string;
  control: PreferenceControl;
  checkLabel?: string;
  unit?: string;
  help: string;
  range?: string;
  hint?: boolean;
  gap?: boolean;
  dim?: boolean;
}

export const PREFERENCE_SECTIONS: readonly PreferenceSection[] = ["Server", "Files", "People", "Organization"];

export const PREFERENCE_FIELDS: readonly PreferenceField[] = [
  { section: "Server", key: "name", label: "Name", control: "text", help: "Shown in everyone's Connections list.", range: "1 – 64 characters", hint: true },
  { section: "Server", key: "defaultTimezone", label: "Default Timezone", control: "timezone", help: "For people who haven't chosen one." },
  { section: "Files", key: "requireDescriptions", label: "Submits", control: "check", checkLabel: "Require Descriptions", help: "Submits without a description are refused." },
  { section: "Files", key: "enforceSafeNaming", label: "", control: "check", checkLabel: "Safe File Names", help: "Refuse names that break on Windows or macOS.", hint: true },
  { section: "People", key: "inviteCodesEnabled", label: "Joining", control: "check", checkLabel: "Invite Codes", help: "Let people join projects with a code." },
  {
    section: "People",
    key: "maxDevicesPerUser",
    label: "Devices per Person",
    control: "number",
    help: "How many devices one person can be signed in on. Signing in on one more asks which to replace.",
    range: "1 – 10000",
    gap: true,
  },
  {
    section: "People",
    key: "onlineWindowSeconds",
    label: "Online For",
    control: "number",
    unit: "s",
    help: "How long after their last activity someone shows as online.",
    range: "10 – 3600 seconds",
  },
  { section: "Organization", key: "organizationEnabled", label: "Organization Tab", control: "check", checkLabel: "Enabled", help: "Members, availability, meetings and the Build Drive." },
  { section: "Organization", key: "membersScope", label: "Members Shown", control: "scope", help: "Who appears in Members.", gap: true },
  { section: "Organization", key: "availabilityScope", label: "Availability Shown", control: "scope", help: "Whose free hours Availability shows." },
  {
    section: "Organization",
    key: "webPortalEnabled",
    label: "Web Portal",
    control: "check",
    checkLabel: "Enabled (not built yet)",
    help: "Not built yet. A placeholder kept for a later release.",
    dim: true,
    gap: true,
  },
];

export const SCOPE_CHOICES: readonly { value: string; label: string }[] = [
  { value: "project", label: "People on the Same Project" },
  { value: "server", label: "Everyone on the Server" },
];

export type Preferences = Record<string, unknown>;

// First letter in upper case and a full stop unless the text already ends with one.
export function sentence(text: string): string {
  if (text === "") return text;
  const upper = text.charAt(0).toUpperCase() + text.slice(1);
  return upper.endsWith(".") ? upper : `${upper}.`;
}

const CONTROL_CHARACTER = /[\u0000-\u001f\u007f]/;

function wholeNumberIn(value: unknown, low: number, high: number): boolean {
  return typeof value === "number" && Number.isInteger(value) && value >= low && value <= high;
}

const CHECKS: Record<string, { ok(value: unknown): boolean; message: string }> = {
  name: {
    ok: (v) => typeof v === "string" && v.trim().length >= 1 && [...v.trim()].length <= 64 && !CONTROL_CHARACTER.test(v),
    message: "must be 1 to 64 characters with no control characters",
  },
  maxDevicesPerUser: { ok: (v) => wholeNumberIn(v, 1, 10000), message: "must be a whole number from 1 to 10000" },
  onlineWindowSeconds: { ok: (v) => wholeNumberIn(v, 10, 3600), message: "must be a whole number from 10 to 3600" },
};

// The keys of the working copy whose values differ (strictly) from the saved object's.
export function changedKeys(saved: Preferences, working: Preferences): string[] {
  return Object.keys(working).filter((key) => working[key] !== saved[key]);
}

export function changedSet(saved: Preferences, working: Preferences): Preferences {
  return Object.fromEntries(changedKeys(saved, working).map((key) => [key, working[key]]));
}

// The sentence-form message of each changed key that fails its check.
export function checkFailures(saved: Preferences, working: Preferences): Record<string, string> {
  const failures: Record<string, string> = {};
  for (const key of changedKeys(saved, working)) {
    const check = CHECKS[key];
    if (check && !check.ok(working[key])) failures[key] = sentence(check.message);
  }
  return failures;
}

export function saveTip(failureCount: number): string | undefined {
  if (failureCount === 0) return undefined;
  return `Fix ${failureCount === 1 ? "1 value" : `${failureCount} values`} before saving.`;
}

// A number field: an empty text stays empty text, anything else is taken as a number.
export function numberFieldValue(text: string): string | number {
  return text === "" ? "" : Number(text);
}

// The field error of a "bad-preference" refusal: the key and the blanks after it taken off the message's start.
export function badPreferenceMessage(message: string, key: string): string {
  const rest = message.startsWith(key) ? message.slice(key.length).replace(/^\s+/, "") : message;
  return sentence(rest);
}

export function fieldMatches(field: PreferenceField, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (q === "") return true;
  return `${field.section} ${field.label} ${field.checkLabel ?? ""} ${field.help}`.toLowerCase().includes(q);
}

export function visibleSections(query: string): { section: PreferenceSection; fields: PreferenceField[] }[] {
  return PREFERENCE_SECTIONS.map((section) => ({
    section,
    fields: PREFERENCE_FIELDS.filter((f) => f.section === section && fieldMatches(f, query)),
  })).filter((s) => s.fields.length > 0);
}

export function fieldTip(field: PreferenceField): { title: string; text: string; code: string } {
  return {
    title: field.checkLabel ?? field.label,
    text: field.help,
    code: field.range ? `${field.key} · ${field.range}` : field.key,
  };
}
