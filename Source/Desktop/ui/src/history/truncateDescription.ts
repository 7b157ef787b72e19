// Descriptions in the history table are cut to 120 characters (counted as code points).
const LIMIT = 120;

export function truncateDescription(text: string): { text: string; truncated: boolean } {
  const points = Array.from(text ?? "");
  if (points.length <= LIMIT) return { text: text ?? "", truncated: false };
  return { text: `${points.slice(0, LIMIT).join("").trimEnd()}…`, truncated: true };
}
