// Checks of typed paths and folder names, so that nothing is sent that would fail on Windows.

export interface MoveCheck {
  ok: boolean;
  error: string | null;
  notice: string | null;
  path: string;
}

const WINDOWS_BAD = /["<>:|?*\\]/;
// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f]/;

function segmentProblem(segment: string): string | null {
  if (segment === "") return "That path has an empty folder name in it.";
  if (segment === "." || segment === "..") return `Paths cannot contain a "${segment}" segment.`;
  if (WINDOWS_BAD.test(segment)) return `“${segment}” uses a character that is not allowed in a file name on Windows.`;
  if (CONTROL.test(segment)) return `“${segment}” contains a control character.`;
  if (segment.endsWith(".") || segment.endsWith(" ")) return `“${segment}” ends with a dot or a space.`;
  if (segment.startsWith(" ")) return `“${segment}” starts with a space.`;
  return null;
}

export function checkMovePath(
  typed: string,
  current: string,
  existingPaths: ReadonlySet<string>,
  existingFolders: ReadonlySet<string>,
  isFolder: boolean,
): MoveCheck {
  let path = typed.trim();
  while (path.endsWith("/")) path = path.slice(0, -1);
  const refuse = (error: string): MoveCheck => ({ ok: false, error, notice: null, path });
  if (path === "") return refuse("Enter a path for this file.");
  if (path === current) return refuse("That is where it already is.");
  if (path.startsWith("/")) return refuse("Paths are relative to the project root, so they do not start with a slash.");
  for (const segment of path.split("/")) {
    const problem = segmentProblem(segment);
    if (problem) return refuse(problem);
  }
  if (isFolder && (path === current || path.startsWith(`${current}/`))) return refuse("A folder cannot be moved into itself.");
  if (existingPaths.has(path) || existingFolders.has(path)) return refuse("Something is already at that path.");
  const lower = path.toLowerCase();
  for (const other of existingPaths) {
    if (other.toLowerCase() === lower) return refuse(`That clashes with “${other}”, which is the same path on Windows and macOS.`);
  }
  const cut = path.lastIndexOf("/");
  const parent = cut > 0 ? path.slice(0, cut) : "";
  const notice = parent !== "" && !existingFolders.has(parent) ? `${parent} doesn’t exist yet — it will be created.` : null;
  return { ok: true, error: null, notice, path };
}

export function folderSuggestions(typed: string, existingFolders: Iterable<string>, limit: number): string[] {
  const cut = typed.lastIndexOf("/");
  if (cut <= 0) return [];
  const part = typed.slice(0, cut).toLowerCase();
  const found: string[] = [];
  for (const f of existingFolders) {
    const lower = f.toLowerCase();
    if (lower.startsWith(part) && lower !== part) found.push(f);
  }
  found.sort((a, b) => a.length - b.length || a.localeCompare(b));
  return found.slice(0, limit);
}

const RESERVED = new Set([
  "con",
  "prn",
  "aux",
  "nul",
  ...Array.from({ length: 9 }, (_, i) => `com${i + 1}`),
  ...Array.from({ length: 9 }, (_, i) => `lpt${i + 1}`),
]);

export function checkFolderName(typed: string, siblings?: ReadonlySet<string> | null): string | null {
  const name = typed.trim();
  if (name === "" || name === "." || name === "..") return "Enter a folder name.";
  if (/["/\\:*?<>|]/.test(name)) return 'A folder name can\'t contain / \\ : * ? " < > or |.';
  if (name.endsWith(".")) return "A folder name can't end with a dot.";
  const stem = name.split(".")[0].toLowerCase();
  if (RESERVED.has(stem)) return `"${name}" is a reserved name on Windows.`;
  if (siblings?.has(name)) return `An item named "${name}" already exists here.`;
  return null;
}
