// Where a tip appears for a pointer position and window size.
export function tooltipPlacement(x: number, y: number, width: number, height: number): { left: number; top: number } {
  const left = Math.max(8, Math.min(x + 12, width - 372));
  const top = y + 18 + 90 > height ? y - 90 : y + 18;
  return { left, top };
}
