import { useCallback, useRef } from "react";
import { useAlive } from "./useAlive";

// Numbers a view's reads: `begin()` starts one and returns a check that holds while the view is open and
// no newer read has begun, so that an answer arriving after a newer read's is dropped.
export function useLatestRead() {
  const alive = useAlive();
  const reads = useRef(0);
  return useCallback(() => {
    const read = ++reads.current;
    return () => alive.current && read === reads.current;
  }, [alive]);
}
