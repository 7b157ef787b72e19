import { useEffect, useState } from "react";

// The seconds left of a wait, recomputed from its start every second so a late tick can't drift. A new
// `restart` value starts the wait again, for a new wait as long as the one before.
export function useCountdown(seconds: number | null | undefined, restart?: unknown): number {
  const [left, setLeft] = useState(seconds && seconds > 0 ? seconds : 0);
  useEffect(() => {
    if (!seconds || seconds <= 0) {
      setLeft(0);
      return;
    }
    let start = Date.now();
    let elapsed = 0;
    setLeft(seconds);
    const timer = setInterval(() => {
      // A computer clock set back would make the wait grow: count that tick as one second instead.
      if (Date.now() - start < elapsed) start = Date.now() - (elapsed + 1000);
      elapsed = Date.now() - start;
      const now = Math.max(0, seconds - Math.floor(elapsed / 1000));
      setLeft(now);
      if (now === 0) clearInterval(timer);
    }, 1000);
    return () => clearInterval(timer);
  }, [seconds, restart]);
  return left;
}
