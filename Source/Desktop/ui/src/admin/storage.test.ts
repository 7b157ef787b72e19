// @vitest-environment node
import { describe, expect, it } from "vitest";
import { shareOf, storageScale, storageView } from "./storage";

const G = 1024 ** 3;
const T = 1024 * G;

describe("storageScale", () => {
  it.each([
    [500 * G, "GB", [0, 100, 200, 300, 400, 500]],
    [7 * G, "GB", [0, 1, 2, 3, 4, 5, 6, 7]],
    [10 * G, "GB", [0, 2, 4, 6, 8, 10]],
    [1 * G, "GB", [0, 0.2, 0.4, 0.6, 0.8, 1]],
    [2047 * G, "GB", [0, 500, 1000, 1500, 2000]],
    [2048 * G, "TB", [0, 0.5, 1, 1.5, 2]],
    [10 * T, "TB", [0, 2, 4, 6, 8, 10]],
  ])("capacity %d gives %s ticks %j", (capacity, label, ticks) => {
    const scale = storageScale(capacity);
    expect(scale.label).toBe(label);
    expect(scale.unit).toBe(label === "TB" ? T : G);
    expect(scale.ticks).toEqual(ticks);
  });
});

describe("storage breakdown", () => {
  const projects = [
    { name: "Game", bytes: 60 * G, files: 1200, revisions: 340 },
    { name: "Tools", bytes: 20 * G, files: 40, revisions: 12 },
  ];

  it.each([
    {
      what: "local disk, 100 GB used, 400 GB free",
      stats: { storage: "local", totalBytes: 100 * G, freeBytes: 400 * G, buildsBytes: 15 * G, backupsBytes: 5 * G, projects },
      capacity: 500 * G,
      free: 400 * G,
      basis: "disk",
      backups: 5 * G,
    },
    {
      what: "bucket without a limit",
      stats: { storage: "s3", totalBytes: 100 * G, freeBytes: 400 * G, buildsBytes: 15 * G, backupsBytes: 5 * G, projects },
      capacity: 100 * G,
      free: null,
      basis: "bucket",
      backups: 5 * G,
    },
    {
      what: "limit of 1 TB with 1.2 TB used",
      stats: { storage: "s3", limitBytes: T, totalBytes: 1.2 * T, freeBytes: 9 * T, projects },
      capacity: T,
      free: 0,
      basis: "limit",
      backups: 1.2 * T - 80 * G,
    },
    {
      what: "missing backups derived from the total",
      stats: { totalBytes: 100 * G, freeBytes: 0, buildsBytes: 15 * G, projects },
      capacity: 100 * G,
      free: 0,
      basis: "disk",
      backups: 5 * G,
    },
    {
      what: "missing backups never below 0",
      stats: { totalBytes: 50 * G, buildsBytes: 15 * G, projects },
      capacity: 50 * G,
      free: 0,
      basis: "disk",
      backups: 0,
    },
  ])("$what", ({ stats, capacity, free, basis, backups }) => {
    const view = storageView(stats);
    expect(view.capacity).toBe(capacity);
    expect(view.free).toBe(free);
    expect(view.basis).toBe(basis);
    expect(view.parts.map((p) => p.label)).toEqual(["Game", "Tools", "Build Drive", "Backups"]);
    expect(view.parts[3].bytes).toBe(backups);
  });

  it("the local disk's parts fill 20 % and the free part 80 %", () => {
    const view = storageView({ totalBytes: 100 * G, freeBytes: 400 * G, buildsBytes: 15 * G, backupsBytes: 5 * G, projects });
    const used = view.parts.reduce((s, p) => s + shareOf(p.bytes, view.capacity), 0);
    expect(used).toBeCloseTo(20);
    expect(shareOf(view.free ?? 0, view.capacity)).toBeCloseTo(80);
  });

  it("project colours cycle through the palette; builds and backups keep theirs", () => {
    const many = Array.from({ length: 7 }, (_, i) => ({ name: `P${i}`, bytes: G }));
    const view = storageView({ totalBytes: 9 * G, projects: many });
    expect(view.parts[6].colour).toBe(view.parts[0].colour);
    expect(view.parts.slice(-2).map((p) => p.colour)).toEqual(["#b0b0b0", "#8a8a8a"]);
  });

  it("a capacity of 0 gives shares of 0", () => {
    expect(shareOf(5, 0)).toBe(0);
  });
});
