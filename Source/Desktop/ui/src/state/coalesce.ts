// Bursts of change events become one reload.

// Calls `run` once for a burst of calls within `delayMs` (the first call starts the wait).
export function coalesce(
  run: () => void,
  delayMs: number,
  timers = {
    set: (f: () => void, ms: number) => setTimeout(f, ms),
    clear: (t: ReturnType<typeof setTimeout>) => clearTimeout(t),
  },
) {
  let timer: ReturnType<typeof setTimeout> | null = null;
  return {
    poke() {
      if (timer !== null) return;
      timer = timers.set(() => {
        timer = null;
        run();
      }, delayMs);
    },
    cancel() {
      if (timer !== null) timers.clear(timer);
      timer = null;
    },
  };
}
