// The engine integration's texts and defaults: the button's label, project labels, the default plug-in
// folder, the plan summary and the facts of an installed plug-in.
export interface EngineProject {
  engine?: string;
  root?: string;
  name?: string;
  version?: string | null;
  supported?: boolean;
  choice?: string | null;
  installed?: { dir?: string; release?: number; engineVersion?: string | null } | null;
}

export interface EngineChoice {
  id: string;
  label: string;
  engine: string;
}

export interface EngineStatus {
  state?: string;
  reason?: string | null;
  projects?: EngineProject[];
  bundledRelease?: number;
  choices?: EngineChoice[];
}

export interface EnginePlan {
  checkout?: number;
  add?: number;
  delete?: number;
  revert?: number;
  ignoredOnly?: boolean;
  blockers?: string[];
}

export interface ApplyResult {
  ok: boolean;
  message: string;
  changed: string[];
}

const LABELS: Record<string, string> = {
  none: "Engine Integration",
  available: "Engine Integration Available",
  installed: "Engine Integration Installed",
  outdated: "Engine Integration Outdated",
};

export const buttonLabel = (state: unknown): string => LABELS[typeof state === "string" ? state : ""] ?? LABELS.none;

export const engineName = (engine: unknown) => (engine === "unity" ? "Unity" : "Unreal");

export function projectLabel(p: EngineProject): string {
  return `${p.name ?? ""} (${engineName(p.engine)} ${p.version || "version unknown"})`;
}

function joinPath(root: string, ...parts: string[]): string {
  const sep = root.includes("\\") && !root.includes("/") ? "\\" : "/";
  return [root.replace(/[\\/]+$/, ""), ...parts].join(sep);
}

// Where the plug-in goes unless the user chose a folder.
export function defaultFolder(project: EngineProject | undefined, engine: string | undefined): string {
  if (!project) return "";
  const wanted = engine ?? project.engine;
  if (project.installed?.dir && project.engine === wanted) return project.installed.dir;
  const root = project.root ?? "";
  if (!root) return "";
  return wanted === "unity" ? joinPath(root, "Packages", "com.velstrom.norvane") : joinPath(root, "Plugins", "NorvaneIntegration");
}

const files = (n: number) => `${n} ${n === 1 ? "file" : "files"}`;

export function planSummary(plan: EnginePlan): string {
  const phrases: string[] = [];
  const n = (v: unknown) => (typeof v === "number" ? v : 0);
  if (n(plan.checkout)) phrases.push(`check out ${files(n(plan.checkout))}`);
  if (n(plan.add)) phrases.push(`add ${files(n(plan.add))}`);
  if (n(plan.delete)) phrases.push(`mark ${files(n(plan.delete))} for delete`);
  if (n(plan.revert)) phrases.push(`undo ${n(plan.revert)} pending ${n(plan.revert) === 1 ? "add" : "adds"}`);
  if (phrases.length === 0) return "Nothing to change in Norvane.";
  if (phrases.length === 1) return `Will ${phrases[0]}.`;
  return `Will ${phrases.slice(0, -1).join(", ")} and ${phrases[phrases.length - 1]}.`;
}

export function installedProject(status: EngineStatus): EngineProject | undefined {
  const projects = status.projects ?? [];
  return projects.find((p) => p.installed) ?? projects[0];
}

export function installedFacts(status: EngineStatus): [string, string][] {
  const p = installedProject(status);
  const engine =
    p?.engine === "unity"
      ? `Unity ${p?.version ?? ""}`
      : `Unreal Engine ${p?.installed?.engineVersion || p?.version || ""}`;
  return [
    ["Engine", engine.trim()],
    ["Plugin", `Release ${p?.installed?.release ?? ""}`],
    ["Folder", p?.installed?.dir ?? ""],
    ["This app carries", `Release ${status.bundledRelease ?? ""}`],
  ];
}

export const resultOf = (answer: unknown): ApplyResult => {
  const a = (answer ?? {}) as Partial<ApplyResult>;
  return { ok: a.ok === true, message: typeof a.message === "string" ? a.message : "", changed: Array.isArray(a.changed) ? a.changed : [] };
};

export const failedResult = (error: unknown): ApplyResult => ({ ok: false, message: String(error), changed: [] });
