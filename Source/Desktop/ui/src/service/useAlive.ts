// A flag that is true while the view is shown, so answers arriving after it closed are dropped.
import { useEffect, useRef } from "react";

export function useAlive() {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}
