import { describe, expect, it } from "vitest";
import { estimateText, RateTracker, runningTransfers, summaryText } from "./transferSummary";

describe("transfer summary", () => {
  it("one upload of 1.5 MB out of 10 MB without an estimate", () => {
    const r = runningTransfers([{ id: 1, kind: "upload", bytes: 1.5 * 1024 * 1024, total: 10 * 1024 * 1024 }, { id: 2, kind: "download", bytes: 1, total: 2 }, { id: 3, kind: "upload", backup: true }]);
    expect(r!.kind).toBe("upload");
    expect(summaryText(r!.kind, r!.list, null)).toBe("Uploading 1 file · 1.5 MB of 10 MB");
  });

  it("the estimate needs two samples over at least 2 s with growing bytes", () => {
    const t = new RateTracker();
    t.update(0, 0);
    expect(t.remainingSeconds(0, 100)).toBeNull();
    t.update(1000, 10);
    expect(t.remainingSeconds(10, 100)).toBeNull();
    t.update(4000, 40);
    expect(t.remainingSeconds(40, 100)).toBe(6);
    expect(t.remainingSeconds(100, 100)).toBeNull();
  });

  it.each([
    [59, "under a minute"],
    [90, "about 2 min"],
    [3600, "about 1 h"],
    [3600 + 25 * 60, "about 1 h 25 min"],
  ])("%d s reads %s", (s, text) => {
    expect(estimateText(s)).toBe(text);
  });
});
