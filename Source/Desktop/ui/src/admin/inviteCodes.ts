// Invite codes are shown in groups of four characters joined by "-"; the code itself has no dashes.
export function groupedCode(code: string | null | undefined): string {
  if (!code) return "";
  return (code.match(/.{1,4}/gsu) ?? []).join("-");
}
