// Files dropped from the system's file manager onto the Workspace tab: the folder under the pointer,
// and the copy into it (asking first which items would be replaced).
import type { FileDropEvent } from "../shell/shell";

export interface DropTarget {
  into: string;
  id: string;
}

export interface DropPoint {
  type: FileDropEvent["type"];
  paths: string[];
  x?: number;
  y?: number;
}

// The shell's physical position in page pixels.
export function dropPoint(event: FileDropEvent, ratio: number): DropPoint {
  const r = ratio > 0 ? ratio : 1;
  return { type: event.type, paths: event.paths ?? [], ...(event.position ? { x: event.position.x / r, y: event.position.y / r } : {}) };
}

export function dropTargetAt(
  point: DropPoint,
  opts: { tab: string; hasRecord: boolean; rootId: string; container: Element | null; folderOf(path: string): string },
  elementAt: (x: number, y: number) => Element | null,
): DropTarget | null {
  if (!opts.hasRecord || opts.tab !== "workspace" || point.x === undefined || point.y === undefined || !opts.container) return null;
  const el = elementAt(point.x, point.y);
  // Only the file table takes drops: not the notice shown in its place while the workspace is read.
  const table = el?.closest(".file-tree-container");
  if (!el || !table || !opts.container.contains(table)) return null;
  const id = el.closest("[data-node-id]")?.getAttribute("data-node-id") ?? opts.rootId;
  const rel = id.startsWith(opts.rootId) ? id.slice(opts.rootId.length) : "";
  const into = opts.folderOf(rel);
  return { into, id: into === "" ? opts.rootId : opts.rootId + into };
}

export interface ImportAnswer {
  collisions?: string[];
  errors?: { path: string; error: string }[];
}

export interface ImportUi {
  request(op: { op: "import"; workspace: string; into: string; sources: string[]; probe: boolean; replace: boolean }): Promise<ImportAnswer>;
  choose(title: string, text: string): Promise<"replace" | "skip" | "cancel">;
  inform(title: string, text: string): void;
}

export async function importInto(root: string, into: string, sources: string[], ui: ImportUi): Promise<void> {
  const op = (probe: boolean, replace: boolean) => ui.request({ op: "import", workspace: root, into, sources, probe, replace });
  try {
    const probe = await op(true, false);
    const collisions = Array.isArray(probe?.collisions) ? probe.collisions : [];
    let replace = false;
    if (collisions.length > 0) {
      const text = collisions.length === 1 ? `${collisions[0]} is already in the workspace.` : `${collisions.length} items are already in the workspace.`;
      const choice = await ui.choose("Replace existing items?", text);
      if (choice === "cancel") return;
      replace = choice === "replace";
    }
    const copied = await op(false, replace);
    const errors = Array.isArray(copied?.errors) ? copied.errors : [];
    if (errors.length > 0) ui.inform("Some items weren’t copied", errors.map((e) => `${e.path}: ${e.error}`).join("\n"));
  } catch (e) {
    ui.inform("That didn’t work", (e as { message?: string })?.message ?? "");
  }
}
