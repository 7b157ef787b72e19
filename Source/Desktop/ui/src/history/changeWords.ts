// The words for a file's change in a revision, as the history and revision views write them.

export type ChangeWord = "added" | "edited" | "deleted" | "renamed";

// The server's operation of a change; anything else reads "edited".
export function changeFromOp(op: unknown): ChangeWord {
  if (op === "add") return "added";
  if (op === "delete") return "deleted";
  if (op === "rename") return "renamed";
  return "edited";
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
