// The word for a file's change in a revision, from the server's operation (the labels and classes are the
// submit dialog's, in submit/changeWords.ts).

export type ChangeWord = "added" | "edited" | "deleted" | "renamed";

// The server's operation of a change; anything else reads "edited".
export function changeFromOp(op: unknown): ChangeWord {
  if (op === "add") return "added";
  if (op === "delete") return "deleted";
  if (op === "rename") return "renamed";
  return "edited";
}
