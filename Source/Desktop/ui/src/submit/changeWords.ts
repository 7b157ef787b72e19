// The words for a file's change in a revision, shared by the submit dialog and the revision views.
export const SUBMIT_CHANGES: Record<string, string> = { add: "added", edit: "edited", delete: "deleted", rename: "moved" };

export function submitChangeWord(change: string): string {
  return SUBMIT_CHANGES[change] ?? "edited";
}

export function changeLabel(word: string): string {
  if (word === "added") return "Added";
  if (word === "deleted") return "Deleted";
  if (word === "renamed" || word === "moved") return "Moved";
  return "Edited";
}

export function changeClass(word: string): string {
  if (word === "added" || word === "deleted") return word;
  if (word === "renamed" || word === "moved") return "moved";
  return "edited";
}
