// Rolls files back one command each (each makes a revision of its own), stopping at the first failure,
// which names the files already rolled back.
import { rejectionText } from "../service/errors";
import { rollbackFailureText } from "./historyRules";

type Run = (argv: string[], options: { cwd: string }) => Promise<unknown>;

export async function rollbackFiles(run: Run, root: string, paths: string[], revision: number): Promise<void> {
  const done: string[] = [];
  for (const path of paths) {
    try {
      await run(["rollback", "--", `//${path}`, String(revision)], { cwd: root });
    } catch (reason) {
      throw { message: rollbackFailureText(done, path, rejectionText(reason)) };
    }
    done.push(path);
  }
}
