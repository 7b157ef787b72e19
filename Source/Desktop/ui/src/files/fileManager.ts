// Showing files in the system's file manager and copying their paths.
import { shell } from "../shell/shell";

const platform = () => (typeof navigator === "undefined" ? "" : navigator.platform || navigator.userAgent);
export const isMac = () => /Mac/i.test(platform());
export const isWindows = () => /Win/i.test(platform());

export function fileManagerItem(): { label: string; hotkey: string } {
  if (isMac()) return { label: "Show in Finder", hotkey: "F" };
  if (isWindows()) return { label: "Show in Explorer", hotkey: "E" };
  return { label: "Show in Files", hotkey: "E" };
}

// The workspace root joined with a project path (the root itself for the empty path).
export function absolutePath(root: string, path: string): string {
  if (path === "") return root;
  const sep = root.includes("\\") && !root.includes("/") ? "\\" : "/";
  return `${root.replace(/[\\/]+$/, "")}${sep}${sep === "\\" ? path.replace(/\//g, "\\") : path}`;
}

export function revealInFileManager(paths: string | string[]): void {
  shell().revealItemInDir(paths).catch(() => {});
}

export function copyPathText(text: string): void {
  shell().writeClipboardText(text).catch(() => {});
}
