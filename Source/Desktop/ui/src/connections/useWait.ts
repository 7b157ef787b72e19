import { useCallback, useEffect, useState } from "react";

// A wait that blocks a form: the whole seconds left, counted from when it started, and a way to start it
// (again, even with the same length).
export function useWait(): { left: number; start(seconds: number): void } {
  const [until, setUntil] = useState<number | null>(null);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (until === null) return;
    const timer = setInterval(() => {
      const t = Date.now();
      setNow(t);
      if (t >= until) {
        clearInterval(timer);
        setUntil(null);
      }
    }, 1000);
    return () => clearInterval(timer);
  }, [until]);
  const start = useCallback((seconds: number) => {
    const t = Date.now();
    setNow(t);
    setUntil(t + seconds * 1000);
  }, []);
  return { left: until === null ? 0 : Math.max(0, Math.ceil((until - now) / 1000)), start };
}
