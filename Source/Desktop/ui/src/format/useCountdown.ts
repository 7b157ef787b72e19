import { useEffect, useState } from "react";

// The seconds left of a wait, recomputed from its start every second so a late tick can't drift.
export function useCountdown(seconds: number | null | undefined): number {
  const [left, setLeft] = useState(seconds && seconds > 0 ? seconds : 0);
  useEffect(() => {
    if (!seconds || seconds <= 0) {
      setLeft(0);
      return;
    }
    const start = Date.now();
    setLeft(seconds);
    const timer = setInterval(() => {
      const now = Math.max(0, seconds - Math.floor((Date.now() - start) / 1000));
      setLeft(now);
      if (now === 0) clearInterval(timer);
    }, 1000);
    return () => clearInterval(timer);
  }, [seconds]);
  return left;
}
