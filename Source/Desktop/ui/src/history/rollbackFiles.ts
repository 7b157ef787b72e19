// Rolls files back one command each (each makes a revision of its own), stopping at the first failure,
// which names the files already rolled back.
import { rejectionText, type PageError } from "../service/errors";
import { rollbackFailureDetail, rollbackFailureText } from "./historyRules";

type Run = (argv: string[], options: { cwd: string }) => Promise<unknown>;

// `message` is the whole text; `failed` and `detail` are its parts, for a notice that words it itself.
export type RollbackFailure = PageError & { failed: string; detail: string };

export async function rollbackFiles(run: Run, root: string, paths: string[], revision: number): Promise<void> {
  const done: string[] = [];
  for (const path of paths) {
    try {
      await run(["rollback", "--", `//${path}`, String(revision)], { cwd: root });
    } catch (reason) {
      const text = rejectionText(reason);
      // A failure already shown page-wide says all there is only when nothing was rolled back yet.
      const general = done.length === 0 && (reason as PageError | null)?.general === true;
      throw { message: rollbackFailureText(done, path, text), failed: path, detail: rollbackFailureDetail(done, text), ...(general ? { general } : {}) } satisfies RollbackFailure;
    }
    done.push(path);
  }
}
