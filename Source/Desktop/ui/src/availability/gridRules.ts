// The week grid's rules in shown coordinates: what a gesture changes, heat levels, runs, the drag label and
// where the hover tip goes.
export type GestureKind = "add" | "erase" | "select" | "resize";

export interface Gesture {
  kind: GestureKind;
  startDay: number;
  startHour: number;
  endDay: number;
  endHour: number;
  // resize only: the run being resized
  runStart?: number;
  runEnd?: number;
  edge?: "top" | "bottom";
}

export interface CellChange {
  day: number;
  hour: number;
  on: boolean;
}

export type IsMine = (day: number, hour: number) => boolean;

// Only cells whose state would change.
export function gestureChanges(g: Gesture, mine: IsMine): CellChange[] {
  const out: CellChange[] = [];
  if (g.kind === "resize") {
    const runStart = g.runStart ?? g.startHour;
    const runEnd = g.runEnd ?? g.startHour + 1;
    const p = g.endHour;
    const newStart = g.edge === "top" ? Math.min(p, runEnd - 1) : runStart;
    const newEnd = g.edge === "bottom" ? Math.max(runStart + 1, p + 1) : runEnd;
    const day = g.startDay;
    for (let h = Math.min(newStart, runStart); h < Math.max(newEnd, runEnd); h++) {
      const on = h >= newStart && h < newEnd;
      if (on !== mine(day, h)) out.push({ day, hour: h, on });
    }
    return out;
  }
  const on = g.kind === "add";
  for (let d = Math.min(g.startDay, g.endDay); d <= Math.max(g.startDay, g.endDay); d++) {
    for (let h = Math.min(g.startHour, g.endHour); h <= Math.max(g.startHour, g.endHour); h++) {
      if (on !== mine(d, h)) out.push({ day: d, hour: h, on });
    }
  }
  return out;
}

export function heatLevel(count: number, teamSize: number): number {
  if (count <= 0) return 0;
  if (teamSize <= 1) return 4;
  const ratio = count / teamSize;
  if (ratio <= 0.25) return 1;
  if (ratio <= 0.5) return 2;
  if (ratio <= 0.75) return 3;
  return 4;
}

// Maximal stretches of consecutive hours of a day that pass the test: [first hour, exclusive end].
export function dayRuns(test: (hour: number) => boolean): [number, number][] {
  const runs: [number, number][] = [];
  let start = -1;
  for (let h = 0; h <= 24; h++) {
    const ok = h < 24 && test(h);
    if (ok && start < 0) start = h;
    if (!ok && start >= 0) {
      runs.push([start, h]);
      start = -1;
    }
  }
  return runs;
}

export function dragLabel(kind: GestureKind, changes: readonly CellChange[]): string | null {
  if (kind === "select" || changes.length === 0) return null;
  const on = changes.filter((c) => c.on).length;
  const off = changes.length - on;
  if (kind === "resize") return `${on >= off ? "+" : "−"}${Math.abs(on - off)} h`;
  if (kind === "add") return `${on} h`;
  return `−${off} h`;
}

const TIP_WIDTH = 220;

// The hover tip's place inside the grid, from the hovered column's left and right and the hour's bottom.
export function tipPosition(
  columnLeft: number,
  columnRight: number,
  hourBottom: number,
  gridWidth: number,
  gridHeight: number,
): { left: number; top: number } {
  let left = columnRight + 8;
  if (left + TIP_WIDTH > gridWidth) left = columnLeft - (TIP_WIDTH + 8);
  return { left: Math.max(4, left), top: Math.min(hourBottom + 6, gridHeight - 70) };
}
