// The new-folder prompt and the prompt that renames the workspace folder on disk.
import { checkFolderName } from "../files/nameChecks";
import { daemonOp } from "../service/daemon";
import { tellLateFailure } from "../service/lateFailure";
import { useAlive } from "../service/useAlive";
import { useDaemon } from "../state/DaemonProvider";
import { PromptDialog } from "../ui/PromptDialog";

const failure = (e: unknown) => ({ ok: false as const, error: (e as { message?: string })?.message || "That didn't work." });

// The workspace the panel shows now.
type ShownRoot = { readonly current: string | null };

// A failure that answers after its prompt was dismissed is told by the page's notices; once the panel has
// turned to another workspace, naming the project it was sent in (`where`, as in "in Game").
function tellLate(e: unknown, what: string, where: string, root: string, shownRoot: ShownRoot) {
  tellLateFailure(what, e, null, shownRoot.current === root ? null : `${what} ${where}`);
}

export function NewFolderPrompt({
  root,
  parent,
  siblings,
  project,
  shownRoot,
  onClose,
}: {
  root: string;
  parent: string;
  siblings: ReadonlySet<string>;
  // The workspace's project, as its failures name it once the panel shows another.
  project: string;
  shownRoot: ShownRoot;
  onClose(): void;
}) {
  // A request that ends after the prompt was dismissed must not close the prompt the panel shows by then.
  const shown = useAlive();
  return (
    <PromptDialog
      icon="assets/circle_add.svg"
      title="New Folder"
      text={parent === "" ? "At the top of the workspace" : `In ${parent}`}
      label="Name"
      initialValue="New Folder"
      confirmLabel="Create"
      validate={(v) => checkFolderName(v, siblings)}
      onCancel={onClose}
      onSubmit={async (name) => {
        try {
          await daemonOp({ op: "mkdir", workspace: root, path: parent === "" ? name : `${parent}/${name}` });
          if (shown.current) onClose();
          return { ok: true };
        } catch (e) {
          if (!shown.current) tellLate(e, "Making the folder", `in ${project}`, root, shownRoot);
          return failure(e);
        }
      }}
    />
  );
}

// The root split at its last separator: the parent with its separator, and the folder's name.
export function splitRoot(root: string): { parent: string; name: string } {
  const trimmed = root.replace(/[\\/]+$/, "");
  const cut = Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\"));
  return { parent: trimmed.slice(0, cut + 1), name: trimmed.slice(cut + 1) };
}

export function RenameWorkspacePrompt({ root, project, shownRoot, onClose }: { root: string; project: string; shownRoot: ShownRoot; onClose(): void }) {
  const { reload, setCurrent } = useDaemon();
  const { parent, name } = splitRoot(root);
  // A request that ends after the prompt was dismissed must not close the prompt the panel shows by then.
  const shown = useAlive();
  return (
    <PromptDialog
      icon="assets/move_or_rename.svg"
      title="Rename Workspace Folder"
      text="Renames the folder on disk. Its changes, checkouts and history stay with it; close anything that has a file in it open first."
      label="Name"
      initialValue={name}
      confirmLabel="Rename"
      validate={(v) => (v.trim() === name ? "Type a new name." : checkFolderName(v))}
      onCancel={onClose}
      onSubmit={async (next) => {
        const to = parent + next;
        try {
          const answer = await daemonOp<{ root?: unknown }>({ op: "moveWorkspace", workspace: root, to });
          await reload();
          setCurrent(typeof answer?.root === "string" && answer.root !== "" ? answer.root : to);
          if (shown.current) onClose();
          return { ok: true };
        } catch (e) {
          if (!shown.current) tellLate(e, "Renaming the workspace folder", `of ${project}`, root, shownRoot);
          return failure(e);
        }
      }}
    />
  );
}
