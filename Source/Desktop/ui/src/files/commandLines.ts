// The command lines of the file actions. Project paths follow a "--", so that no path or name is ever
// read as an option; options (and the "-f" of a forced re-run) stay before it.
import { projectPath } from "./fileEntries";

export interface FileCommand {
  verb: string;
  options: string[];
  paths: string[];
}

export function fileCommand(verb: string, paths: readonly string[], options: readonly string[] = []): FileCommand {
  return { verb, options: [...options], paths: paths.filter((p) => p !== "").map(projectPath) };
}

export function argvOf(command: FileCommand): string[] {
  return [command.verb, ...command.options, ...(command.paths.length > 0 ? ["--", ...command.paths] : [])];
}

export function forced(command: FileCommand): FileCommand {
  return { ...command, options: [...command.options, "-f"] };
}

export function moveCommand(from: string, to: string): FileCommand {
  return { verb: "move", options: [], paths: [projectPath(from), projectPath(to)] };
}

// "submit" with the chosen files, the unchanged check-outs to release and the description.
export function submitCommand(paths: readonly string[], release: readonly string[], description: string): FileCommand {
  const options = release.flatMap((p) => ["--release", projectPath(p)]);
  // A description that begins with "-" is given inline, so it is never taken for an option.
  options.push(...(description.startsWith("-") ? [`--message=${description}`] : ["-m", description]));
  return { verb: "submit", options, paths: paths.map(projectPath) };
}

// The failure's message with the command line's own advice ("; pass -f …") cut off.
export function forceQuestion(message: string): string {
  const at = message.indexOf("; pass -f");
  return at < 0 ? message : `${message.slice(0, at)}.`;
}
