// Runs the file commands of a workspace through the service, one at a time, with the confirmation of a
// forced re-run and the dialogs that report conflicts and failures. The repository and history panels
// share it.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { tellLateFailure } from "../service/lateFailure";
import { useCommand } from "../service/useApi";
import { useAlive } from "../service/useAlive";
import type { PageError } from "../service/errors";
import { DangerConfirm } from "../ui/DangerConfirm";
import { InfoDialog } from "../ui/InfoDialog";
import { argvOf, forceQuestion, forced, type FileCommand } from "./commandLines";

export interface ForceAsk {
  title: string;
  confirmLabel: string;
}

export interface RunOptions {
  force?: ForceAsk;
  onDone?(answer: Record<string, unknown> | null): void;
}

export interface FileCommands {
  busy: boolean;
  run(command: FileCommand, options?: RunOptions): Promise<void>;
  // The open conflict, failure or confirmation dialog, to be drawn by the panel.
  dialog: ReactNode;
}

interface Conflict {
  path?: unknown;
  username?: unknown;
}

// What a failure told as a notice calls the command, as in "Checking out failed: ...".
const ACTION_WORDS: Record<string, string> = {
  pull: "Pulling the latest",
  checkout: "Checking out",
  add: "Adding",
  delete: "Deleting",
  revert: "Reverting",
  move: "Moving",
};

// `onPulled` hears the paths a pull brought; `onSettled` hears the end of every command, so the caller
// can read the workspace's state again. `project` names the workspace in a failure told after a turn.
export function useFileCommands(
  root: string | null,
  onPulled?: (paths: string[]) => void,
  onSettled?: () => void,
  project?: string,
): FileCommands {
  const command = useCommand();
  const alive = useAlive();
  const [busy, setBusy] = useState(false);
  const [dialog, setDialog] = useState<ReactNode>(null);
  const running = useRef(false);
  const pulled = useRef(onPulled);
  pulled.current = onPulled;
  const settled = useRef(onSettled);
  settled.current = onSettled;
  // The workspace shown now: the files a command brought belong to the one it ran in.
  const shownRoot = useRef(root);
  shownRoot.current = root;
  // A question or report about one workspace means nothing in the next: a forced re-run confirmed
  // there would change the files of a workspace no longer shown.
  useEffect(() => setDialog(null), [root]);

  const run = useCallback(
    async (cmd: FileCommand, options: RunOptions = {}) => {
      if (!root || running.current) return;
      running.current = true;
      setBusy(true);
      const close = () => setDialog(null);
      // An answer that arrives after the page turned to another workspace asks and reports nothing there.
      const show = (node: ReactNode) => {
        if (shownRoot.current === root) setDialog(node);
      };
      try {
        const answer = await command<Record<string, unknown> | null>(argvOf(cmd), { cwd: root });
        const a = answer && typeof answer === "object" ? answer : {};
        if (cmd.verb === "pull" && shownRoot.current === root && Array.isArray(a.pulled) && a.pulled.length > 0) pulled.current?.(a.pulled.filter((p): p is string => typeof p === "string"));
        const conflicts = Array.isArray(a.conflicts) ? (a.conflicts as Conflict[]) : [];
        if (conflicts.length > 0) {
          show(
            <InfoDialog
              title="Some files are checked out by others"
              icon="assets/locked_individual.svg"
              color="orange"
              text={conflicts.map((c) => `${String(c.path ?? "")}: ${String(c.username ?? "")}`).join("\n")}
              onClose={close}
            />,
          );
        }
        options.onDone?.(answer);
      } catch (reason) {
        const error = reason as PageError;
        const data = (error?.data ?? {}) as { needs?: unknown };
        const force = options.force;
        if (force && data.needs === "force") {
          show(
            <DangerConfirm
              title={force.title}
              text={forceQuestion(error.message ?? "")}
              cancelLabel="Go back"
              confirmLabel={force.confirmLabel}
              onCancel={close}
              onConfirm={() => {
                close();
                if (shownRoot.current !== root) return;
                void run(forced(cmd), { onDone: options.onDone });
              }}
            />,
          );
        } else if (!error?.general) {
          // A failure the panel can no longer show (closed, or turned to another workspace) is told by the
          // page's notices, naming the project once another is shown, so the command is not taken as done.
          const here = shownRoot.current === root;
          if (alive.current && here) {
            show(<InfoDialog title="That didn’t work" icon="assets/circle_exclaim.svg" color="red" text={error?.message ?? ""} onClose={close} />);
          } else {
            const what = ACTION_WORDS[cmd.verb] ?? `Running ${cmd.verb}`;
            tellLateFailure(what, error, null, here ? null : `${what} in ${project || root}`);
          }
        }
        options.onDone?.(null);
      } finally {
        running.current = false;
        setBusy(false);
        settled.current?.();
      }
    },
    [root, command, project, alive],
  );

  return { busy, run, dialog };
}
