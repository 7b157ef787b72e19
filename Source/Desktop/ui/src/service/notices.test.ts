// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { allNotices, clearNotice, dismissNotice, setNotice, subscribeNotices, visibleNotices, type NoticeInput } from "./notices";

let publishes = 0;
let unsubscribe: () => void;

beforeEach(() => {
  vi.useFakeTimers({ now: 1000 });
  for (const n of allNotices()) clearNotice(n.key);
  publishes = 0;
  unsubscribe = subscribeNotices(() => publishes++);
});

afterEach(() => {
  unsubscribe();
  vi.useRealTimers();
});

describe("notice store", () => {
  it("orders by level, then by age", () => {
    setNotice("a", { level: "info", text: "a" });
    vi.setSystemTime(2000);
    setNotice("b", { level: "error", text: "b" });
    setNotice("c", { level: "warning", text: "c" });
    vi.setSystemTime(3000);
    setNotice("d", { level: "error", text: "d" });
    expect(visibleNotices().map((n) => n.key)).toEqual(["b", "d", "c", "a"]);
  });

  it.each([
    { name: "same text, level and action label", next: { level: "warning", text: "t", action: { label: "Go", modal: "x" } }, redraw: false },
    { name: "both without action", next: { level: "warning", text: "t" }, redraw: false, first: { level: "warning", text: "t" } },
    { name: "other text", next: { level: "warning", text: "u", action: { label: "Go", modal: "x" } }, redraw: true },
    { name: "other level", next: { level: "error", text: "t", action: { label: "Go", modal: "x" } }, redraw: true },
    { name: "other action label", next: { level: "warning", text: "t", action: { label: "Stop", modal: "x" } }, redraw: true },
  ] as const)("setting again with $name redraws: $redraw, and keeps the first time", ({ next, redraw, ...rest }) => {
    const first: NoticeInput = "first" in rest && rest.first ? rest.first : { level: "warning", text: "t", action: { label: "Go", modal: "x" } };
    setNotice("k", first);
    vi.setSystemTime(5000);
    const before = publishes;
    setNotice("k", next);
    expect(publishes - before).toBe(redraw ? 1 : 0);
    expect(allNotices()[0].at).toBe(1000);
  });

  it("a dismissed notice stays hidden while its key exists, even with a new text; clearing forgets it", () => {
    setNotice("server", { level: "error", text: "Down" });
    dismissNotice("server");
    setNotice("server", { level: "error", text: "Still down" });
    expect(visibleNotices()).toEqual([]);
    expect(allNotices()[0]).toMatchObject({ text: "Still down", dismissed: true });
    clearNotice("server");
    setNotice("server", { level: "error", text: "Down again" });
    expect(visibleNotices().map((n) => n.text)).toEqual(["Down again"]);
  });

  it("clearing or dismissing a missing key publishes nothing", () => {
    clearNotice("nope");
    dismissNotice("nope");
    expect(publishes).toBe(0);
  });
});
