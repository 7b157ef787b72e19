// The native save dialog, proposing the folder last chosen for that kind of file.
import { readStored, writeStored } from "../state/storage";
import { shell, type DialogFilter } from "../shell/shell";

const folderKey = (kind: string) => `nrv-save-folder-${kind}`;

export function proposedSavePath(storedFolder: string | null, fileName: string): string {
  if (!storedFolder) return fileName;
  const separator = storedFolder.includes("\\") ? "\\" : "/";
  return storedFolder.replace(/[\\/]+$/, "") + separator + fileName;
}

export function folderOf(path: string): string | null {
  const at = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return at > 0 ? path.slice(0, at) : null;
}

export async function saveFileWithMemory(kind: string, fileName: string, filters?: DialogFilter[]): Promise<string | null> {
  const defaultPath = proposedSavePath(readStored(folderKey(kind)), fileName);
  const chosen = await shell().save(filters ? { defaultPath, filters } : { defaultPath });
  if (!chosen) return null;
  const folder = folderOf(chosen);
  if (folder) writeStored(folderKey(kind), folder);
  return chosen;
}
