import { useCallback, useEffect, useState } from "react";

// A wait that blocks a form: the whole seconds left, counted from when it started, and a way to start it
// (again, even with the same length).
export function useWait(): { left: number; start(seconds: number): void } {
  // Each start is a wait of its own, also one as long as the one before.
  const [wait, setWait] = useState<{ seconds: number; run: number } | null>(null);
  const [left, setLeft] = useState(0);
  useEffect(() => {
    if (wait === null) return;
    let start = Date.now();
    let elapsed = 0;
    const timer = setInterval(() => {
      // A computer clock set back would make the wait grow: count that tick as one second instead.
      if (Date.now() - start < elapsed) start = Date.now() - (elapsed + 1000);
      elapsed = Date.now() - start;
      const now = Math.max(0, Math.ceil((wait.seconds * 1000 - elapsed) / 1000));
      setLeft(now);
      if (now === 0) {
        clearInterval(timer);
        setWait(null);
      }
    }, 1000);
    return () => clearInterval(timer);
  }, [wait]);
  const start = useCallback((seconds: number) => {
    setLeft(seconds);
    setWait((w) => ({ seconds, run: (w?.run ?? 0) + 1 }));
  }, []);
  return { left: wait === null ? 0 : left, start };
}
