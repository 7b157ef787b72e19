// The whole percent of a transfer; 0 while its total is unknown.
export function transferPercent(bytes: number | null | undefined, total: number | null | undefined): number {
  if (!total || total <= 0 || !bytes) return 0;
  return Math.floor((100 * bytes) / total);
}
