// The signed-in server's projects: link one to a folder, open it, locate a moved folder, join with an
// invite code, or sign out.
import { useCallback, useEffect, useState } from "react";
import { useAlive } from "../service/useAlive";
import { useLatestRead } from "../service/useLatestRead";
import { daemonOp } from "../service/daemon";
import { rejectionText } from "../service/errors";
import { tellLateFailure } from "../service/lateFailure";
import { useCommand } from "../service/useApi";
import { shell } from "../shell/shell";
import { useDaemon } from "../state/DaemonProvider";
import { useSession } from "../state/SessionProvider";
import { Modal } from "../ui/Modal";
import { ProjectRow, type ProjectEntry } from "./ProjectRow";

async function chooseFolder(title: string): Promise<string | null> {
  const chosen = await shell().open({ title, directory: true });
  return typeof chosen === "string" ? chosen : Array.isArray(chosen) ? (chosen[0] ?? null) : null;
}

// Drawn afresh for each server and person: a project listed for one is never linked, opened or joined on
// another, and a read still running for the former one is dropped with it.
export function ProjectsSheet({ onClose }: { onClose(): void }) {
  const { server, handle } = useSession();
  return <ProjectsOfServer key={`${server ?? ""}\n${(handle ?? "").toLowerCase()}`} onClose={onClose} />;
}

function ProjectsOfServer({ onClose }: { onClose(): void }) {
  const daemon = useDaemon();
  const { server, serverName } = useSession();
  const command = useCommand();
  // None until a read has worked: a list not read yet, or whose read failed, is not an empty one.
  const [projects, setProjects] = useState<ProjectEntry[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  // A read's failure is cleared by the next read that works; an action's failure is not.
  const [loadError, setLoadError] = useState<string | null>(null);
  const [code, setCode] = useState("");
  const [joining, setJoining] = useState(false);
  const alive = useAlive();

  // Only the newest read's answer is kept: a quiet read begun before a join may answer after the one that
  // followed it.
  const begin = useLatestRead();
  const load = useCallback(
    async (quiet: boolean) => {
      const latest = begin();
      try {
        const answer = await command<{ projects?: ProjectEntry[] }>(["projects"]);
        if (!latest()) return;
        setProjects(Array.isArray(answer?.projects) ? answer.projects : []);
        setLoadError(null);
      } catch (reason) {
        if (!quiet && latest()) setLoadError(rejectionText(reason));
      }
    },
    [command, begin],
  );
  useEffect(() => {
    void load(false);
    const onFocus = () => void load(true);
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [load]);

  const workspaceOf = (p: ProjectEntry) => daemon.workspaces.find((w) => w.host === server && w.project === p.name) ?? null;

  // `what` names the action for a failure that answers after the sheet was closed: only the page's
  // notices can tell it then.
  async function act(what: string, work: () => Promise<void>) {
    setError(null);
    setLoadError(null);
    try {
      await work();
    } catch (reason) {
      if (alive.current) setError(rejectionText(reason));
      else tellLateFailure(what, reason, server);
    }
  }

  const link = (p: ProjectEntry) =>
    act(`Linking ${p.name}`, async () => {
      const folder = await chooseFolder(`Choose the folder for ${p.name}`);
      if (!folder) return;
      const answer = await command<{ root?: string }>(["link", "--", p.name, folder]);
      await daemon.reload();
      // Once the sheet is closed the person may have chosen another workspace: that choice stays.
      if (alive.current) daemon.setCurrent(typeof answer?.root === "string" ? answer.root : folder);
    });

  const locate = (p: ProjectEntry, oldRoot: string) =>
    act(`Locating the folder of ${p.name}`, async () => {
      const folder = await chooseFolder(`Where is the folder for ${p.name} now?`);
      if (!folder) return;
      const answer = await daemonOp<{ root?: string }>({ op: "moveWorkspace", workspace: oldRoot, to: folder });
      await daemon.reload();
      if (alive.current) daemon.setCurrent(typeof answer?.root === "string" ? answer.root : folder);
    });

  async function join() {
    const typed = code;
    const trimmed = typed.trim();
    if (joining || trimmed === "") return;
    setJoining(true);
    await act("Joining the project", async () => {
      await command(["join", "--", trimmed]);
      // A code typed while the join ran is the next one: only the code just joined is taken away.
      setCode((c) => (c === typed ? "" : c));
      await load(false);
    });
    setJoining(false);
  }

  const signOut = () =>
    act("Signing out", async () => {
      await daemonOp({ op: "logout", server, forgetDevice: false });
      await daemon.reload();
    });

  return (
    <Modal
      title={serverName ?? "Projects"}
      icon="assets/globe.svg"
      onClose={onClose}
      className="app-modal--sheet app-modal--projects"
      footer={
        <>
          <button type="button" className="nrv-btn" onClick={onClose}>
            Close
          </button>
          <button type="button" className="nrv-btn nrv-btn--danger" onClick={() => void signOut()}>
            Sign Out
          </button>
        </>
      }
    >
      <div className="project-list">
        {projects?.length === 0 && (
          <div className="project-list-empty">You haven't been added to any projects. Ask an admin for an invite code.</div>
        )}
        {(projects ?? []).map((p) => {
          const w = workspaceOf(p);
          return (
            <ProjectRow
              key={p.id ?? p.name}
              project={p}
              root={w?.root ?? null}
              missing={w?.missing === true}
              isActive={w !== null && w.root === daemon.current}
              onOpen={() => w && daemon.setCurrent(w.root)}
              onLink={() => void link(p)}
              onLocate={() => w && void locate(p, w.root)}
            />
          );
        })}
        <div className="project-row project-row--join">
          <span className="project-row-dot project-row-dot--slot" />
          <input
            className="project-join-field"
            aria-label="Project join code"
            placeholder="Enter an invite code"
            spellCheck={false}
            value={code}
            onChange={(e) => {
              setCode(e.target.value);
              setError(null);
              setLoadError(null);
            }}
            onKeyDown={(e) => e.key === "Enter" && void join()}
          />
          <button type="button" className="project-row-action" disabled={joining || code.trim() === ""} onClick={() => void join()}>
            Join
          </button>
        </div>
      </div>
      {(error ?? loadError) && <p className="project-join-error">{error ?? loadError}</p>}
    </Modal>
  );
}
