// Installs or updates the plug-in: the project, the engine and version, the folder, and what the install
// will change in the workspace before anything does.
import { useEffect, useRef, useState } from "react";
import { chooseFolder, engineInstall, enginePlan } from "../state/engine";
import { Modal } from "../ui/Modal";
import {
  defaultFolder,
  engineName,
  failedResult,
  planSummary,
  projectLabel,
  resultOf,
  type ApplyResult,
  type EnginePlan,
  type EngineStatus,
} from "./engineRules";

interface Props {
  status: EngineStatus;
  workspace: string;
  onClose(): void;
  refresh(): Promise<unknown>;
}

const UNREAL_NOTES = [
  "Restart the editor afterwards; Unreal doesn’t load plugins while it’s running.",
  "When Unreal says “Project file is out of date”, decline. Accepting edits the .uproject, which then needs a checkout.",
  "A C++ project has to be compiled with the plugin moved out of Plugins first, then moved back.",
];
const UNITY_NOTES = ["Unity doesn’t load a new package while it’s open: close and reopen the project, or use Assets › Reimport All."];

export function InstallerDialog({ status, workspace, onClose, refresh }: Props) {
  const projects = status.projects ?? [];
  const choices = status.choices ?? [];
  const [projectIndex, setProjectIndex] = useState(0);
  const project = projects[projectIndex];
  const [choice, setChoice] = useState<string>(project?.choice ?? "");
  const chosen = choices.find((c) => c.id === choice);
  const [typed, setTyped] = useState<string | null>(null);
  const folder = typed ?? defaultFolder(project, chosen?.engine ?? project?.engine);
  const [plan, setPlan] = useState<EnginePlan | null>(null);
  const [planError, setPlanError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<ApplyResult | null>(null);
  const planCall = useRef(0);
  const done = result?.ok === true;

  useEffect(() => {
    const call = ++planCall.current;
    setPlan(null);
    setPlanError(null);
    if (!workspace || !choice || !folder) return;
    enginePlan(workspace, choice, folder).then(
      (answer) => call === planCall.current && setPlan((answer ?? {}) as EnginePlan),
      (e) => call === planCall.current && setPlanError(String(e)),
    );
  }, [workspace, choice, folder]);
  useEffect(() => () => void (planCall.current += 1), []);

  const pickProject = (index: number) => {
    setProjectIndex(index);
    setChoice(projects[index]?.choice ?? "");
    setTyped(null);
  };

  const browse = async () => {
    const picked = await chooseFolder(folder || project?.root, "Choose the Plugin Folder").catch(() => null);
    if (typeof picked === "string" && picked !== "") setTyped(picked);
  };

  const install = async () => {
    setBusy(true);
    let answer: ApplyResult;
    try {
      answer = resultOf(await engineInstall(workspace, choice, folder));
    } catch (e) {
      answer = failedResult(e);
    }
    setResult(answer);
    setBusy(false);
    await refresh();
  };

  const blockers = plan?.blockers ?? [];
  const canInstall = !!choice && !!folder && plan !== null && blockers.length === 0 && !busy && !done;
  const locked = busy || done;
  const notes = chosen ? (chosen.engine === "unity" ? UNITY_NOTES : UNREAL_NOTES) : [];
  const close = () => !busy && onClose();
  const footer = done ? (
    <button type="button" className="nrv-btn nrv-btn--primary" onClick={close}>
      Close
    </button>
  ) : (
    <>
      <button type="button" className="nrv-btn" disabled={busy} onClick={close}>
        Cancel
      </button>
      <button type="button" className="nrv-btn nrv-btn--primary" disabled={!canInstall} onClick={install}>
        {busy ? "Installing…" : "Install"}
      </button>
    </>
  );

  return (
    <Modal title="Engine Integration" className="engine-modal" onClose={close} footer={footer}>
      <div className="engine-body">
        {status.state === "outdated" && status.reason && <p className="engine-reason">{status.reason}</p>}
        {project && project.supported === false && (
          <>
            <p className="engine-reason">
              {project.version
                ? `Detected ${engineName(project.engine)} ${project.version}.`
                : `Detected a ${engineName(project.engine)} project whose engine version Norvane couldn’t read.`}
            </p>
            <p className="dk-muted">The versions listed are the ones Norvane has tested. Another may work, but it hasn’t been tested.</p>
          </>
        )}
        {projects.length > 1 && (
          <label className="engine-field">
            <span>Project</span>
            <select className="nrv-select" value={projectIndex} disabled={locked} onChange={(e) => pickProject(Number(e.target.value))}>
              {projects.map((p, i) => (
                <option key={i} value={i}>
                  {projectLabel(p)}
                </option>
              ))}
            </select>
          </label>
        )}
        <label className="engine-field">
          <span>Engine and version</span>
          <select className="nrv-select" value={choice} disabled={locked} onChange={(e) => setChoice(e.target.value)}>
            <option value="">Choose…</option>
            {choices.map((c) => (
              <option key={c.id} value={c.id}>
                {c.label}
              </option>
            ))}
          </select>
        </label>
        <div className="engine-field">
          <label htmlFor="engine-folder">Plugin folder</label>
          <div className="engine-folder">
            <input id="engine-folder" className="nrv-field" value={folder} disabled={locked} onChange={(e) => setTyped(e.target.value)} />
            <button type="button" className="nrv-btn" disabled={locked} onClick={browse}>
              Browse…
            </button>
          </div>
        </div>
        {!result && plan && blockers.length === 0 && (
          <p className="engine-plan">
            {plan.ignoredOnly
              ? "This folder is on the ignore list, so the files are only copied; there is nothing to submit."
              : planSummary(plan)}
          </p>
        )}
        {!result && blockers.length > 0 && (
          <div className="engine-blockers">
            {blockers.map((b, i) => (
              <p key={i} className="engine-error">
                {b}
              </p>
            ))}
            <p>Nothing will change until that’s resolved.</p>
          </div>
        )}
        {!result && planError && <p className="engine-error">{planError}</p>}
        {!result && notes.length > 0 && (
          <ul className="engine-notes">
            {notes.map((n) => (
              <li key={n}>{n}</li>
            ))}
          </ul>
        )}
        {result && <p className={result.ok ? "engine-result" : "engine-error"}>{result.message}</p>}
      </div>
    </Modal>
  );
}
