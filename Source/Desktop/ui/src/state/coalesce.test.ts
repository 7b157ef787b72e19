// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { coalesce } from "./coalesce";

describe("coalesce", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());
  it("a burst within the wait runs once; the next burst runs again", () => {
    const run = vi.fn();
    const c = coalesce(run, 250);
    for (let i = 0; i < 5; i++) {
      c.poke();
      vi.advanceTimersByTime(40);
    }
    expect(run).toHaveBeenCalledTimes(0);
    vi.advanceTimersByTime(90);
    expect(run).toHaveBeenCalledTimes(1);
    c.poke();
    vi.advanceTimersByTime(250);
    expect(run).toHaveBeenCalledTimes(2);
    c.poke();
    c.cancel();
    vi.advanceTimersByTime(1000);
    expect(run).toHaveBeenCalledTimes(2);
  });
});
