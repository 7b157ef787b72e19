import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DONE_MS, RefreshButton } from "./RefreshButton";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
beforeEach(() => {
  vi.useFakeTimers({ now: 0 });
  host = document.createElement("div");
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  vi.useRealTimers();
});

// Refreshes answered one by one, when the test says so.
function heldRefreshes() {
  const waiting: (() => void)[] = [];
  return {
    refresh: vi.fn(() => new Promise<void>((done) => waiting.push(done))),
    answer: async () => act(async () => waiting.shift()!()),
  };
}
const label = () => host.querySelector("button")!.textContent;
const click = () => act(async () => host.querySelector("button")!.click());

describe("RefreshButton", () => {
  it("a refresh started while the last one still shows as done stays busy until it ends", async () => {
    const held = heldRefreshes();
    act(() => root.render(<RefreshButton refresh={held.refresh} />));
    await click();
    await held.answer();
    expect(label()).toBe("Up to date");
    act(() => void vi.advanceTimersByTime(DONE_MS / 2));
    await click();
    expect(label()).toBe("Refreshing…");
    // The first refresh's time as done runs out while the second is still running.
    act(() => void vi.advanceTimersByTime(DONE_MS));
    expect(label()).toBe("Refreshing…");
    await click();
    expect(held.refresh).toHaveBeenCalledTimes(2);
    await held.answer();
    expect(label()).toBe("Up to date");
    act(() => void vi.advanceTimersByTime(DONE_MS));
    expect(label()).toBe("Refresh");
  });
});
