// @vitest-environment node
// The grid's gesture changes, heat levels, runs, drag label and tip placement.
import { describe, expect, it } from "vitest";
import { dayRuns, dragLabel, gestureChanges, heatLevel, tipPosition, type Gesture } from "./gridRules";

// Mine: Tuesday 09:00–12:00.
const mine = (day: number, hour: number) => day === 1 && hour >= 9 && hour < 12;
const resize = (edge: "top" | "bottom", pointer: number): Gesture => ({
  kind: "resize",
  edge,
  runStart: 9,
  runEnd: 12,
  startDay: 1,
  startHour: edge === "top" ? 9 : 11,
  endDay: 1,
  endHour: pointer,
});
const on = (cells: [number, number][]) => cells.map(([day, hour]) => ({ day, hour, on: true }));
const off = (cells: [number, number][]) => cells.map(([day, hour]) => ({ day, hour, on: false }));

describe("gesture changes", () => {
  it.each([
    ["a click on an empty cell adds it", { kind: "add", startDay: 0, startHour: 5, endDay: 0, endHour: 5 }, on([[0, 5]])],
    ["a click on a painted cell clears it", { kind: "erase", startDay: 1, startHour: 10, endDay: 1, endHour: 10 }, off([[1, 10]])],
    [
      "an add rectangle drawn backwards skips cells already mine",
      { kind: "add", startDay: 2, startHour: 11, endDay: 1, endHour: 10 },
      on([[2, 10], [2, 11]]),
    ],
    ["an erase over empty cells changes nothing", { kind: "erase", startDay: 4, startHour: 1, endDay: 5, endHour: 3 }, []],
    ["bottom edge dragged down", resize("bottom", 14), on([[1, 12], [1, 13], [1, 14]])],
    ["bottom edge dragged up", resize("bottom", 9), off([[1, 10], [1, 11]])],
    ["bottom edge dragged above the run's start keeps one hour", resize("bottom", 3), off([[1, 10], [1, 11]])],
    ["top edge dragged up", resize("top", 7), on([[1, 7], [1, 8]])],
    ["top edge dragged below the run's end keeps one hour", resize("top", 20), off([[1, 9], [1, 10]])],
    ["an edge left where it was", resize("bottom", 11), []],
  ] as [string, Gesture, ReturnType<typeof on>][])("%s", (_name, gesture, changes) => {
    expect(gestureChanges(gesture, mine)).toEqual(changes);
  });
});

describe("drag label", () => {
  it.each([
    ["add", on([[0, 1], [0, 2]]), "2 h"],
    ["erase", off([[0, 1], [0, 2], [0, 3]]), "−3 h"],
    ["resize", on([[0, 1]]), "+1 h"],
    ["resize", off([[0, 1], [0, 2]]), "−2 h"],
    ["add", [], null],
    ["select", on([[0, 1]]), null],
  ] as const)("%s of %j reads %s", (kind, changes, label) => {
    expect(dragLabel(kind, [...changes])).toBe(label);
  });
});

describe("heat levels", () => {
  it.each([
    [0, 5, 0],
    [1, 1, 4],
    [1, 0, 4],
    [1, 4, 1],
    [2, 4, 2],
    [3, 4, 3],
    [4, 4, 4],
    [2, 7, 2],
    [6, 7, 4],
  ])("%i free of %i: level %i", (count, team, level) => {
    expect(heatLevel(count, team)).toBe(level);
  });
});

describe("runs and the tip", () => {
  it("finds maximal runs, including one ending at midnight", () => {
    expect(dayRuns((h) => (h >= 3 && h < 5) || h === 8 || h >= 22)).toEqual([
      [3, 5],
      [8, 9],
      [22, 24],
    ]);
    expect(dayRuns(() => false)).toEqual([]);
  });

  it.each([
    ["right of the column", [100, 180, 200], { left: 188, top: 206 }],
    ["left of it near the right edge", [700, 780, 200], { left: 472, top: 206 }],
    ["never past the bottom", [100, 180, 590], { left: 188, top: 530 }],
    ["never left of 4 in a narrow grid", [100, 180, 10], { left: 4, top: 16 }, 300],
  ] as const)("%s", (_name, [left, right, bottom], place, width: number = 800) => {
    expect(tipPosition(left, right, bottom, width, 600)).toEqual(place);
  });
});
