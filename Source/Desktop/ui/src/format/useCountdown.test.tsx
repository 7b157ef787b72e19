import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { useCountdown } from "./useCountdown";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
function Show({ seconds }: { seconds: number | null }) {
  return <span>{useCountdown(seconds)}</span>;
}
const shown = () => host.textContent;

beforeEach(() => {
  vi.useFakeTimers({ now: 0 });
  host = document.createElement("div");
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  vi.useRealTimers();
});

it("counts down once a second from its start, stays exact when ticks are late, and stops at 0", () => {
  act(() => root.render(<Show seconds={30} />));
  expect(shown()).toBe("30");
  act(() => void vi.advanceTimersByTime(1000));
  expect(shown()).toBe("29");
  // A late tick: the clock jumps 2.5 s before the next timer fires.
  vi.setSystemTime(3500);
  act(() => void vi.advanceTimersByTime(1000));
  expect(shown()).toBe("26");
  act(() => void vi.advanceTimersByTime(40_000));
  expect(shown()).toBe("0");
  expect(vi.getTimerCount()).toBe(0);
});

it("a computer clock set back neither lengthens the wait nor stops it", () => {
  act(() => root.render(<Show seconds={30} />));
  act(() => void vi.advanceTimersByTime(1000));
  expect(shown()).toBe("29");
  vi.setSystemTime(Date.now() - 3_600_000);
  act(() => void vi.advanceTimersByTime(1000));
  expect(shown()).toBe("28");
  act(() => void vi.advanceTimersByTime(1000));
  expect(shown()).toBe("27");
});

it("none or 0 shows 0 and starts nothing; a new value restarts it", () => {
  act(() => root.render(<Show seconds={null} />));
  expect(shown()).toBe("0");
  expect(vi.getTimerCount()).toBe(0);
  act(() => root.render(<Show seconds={5} />));
  expect(shown()).toBe("5");
});
