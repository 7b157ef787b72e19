// The toolbar's Refresh: busy while the service rescans, "Up to date" for two seconds after.
import { useEffect, useRef, useState } from "react";

export const DONE_MS = 2000;

export function RefreshButton({ refresh, disabled }: { refresh(): Promise<unknown>; disabled?: boolean }) {
  const [state, setState] = useState<"idle" | "busy" | "done">("idle");
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const click = async () => {
    if (state === "busy" || disabled) return;
    // The last refresh's return to idle must not end this one's busy state.
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    setState("busy");
    try {
      await refresh();
      setState("done");
      timer.current = setTimeout(() => setState("idle"), DONE_MS);
    } catch {
      setState("idle");
    }
  };
  const label = state === "busy" ? "Refreshing…" : state === "done" ? "Up to date" : "Refresh";
  return (
    <button type="button" className={`toolbar-btn toolbar-btn--refresh toolbar-btn--${state}`} onClick={click}>
      {state === "busy" ? <span className="toolbar-progress-spinner" /> : <img src={state === "done" ? "assets/circle_check.svg" : "assets/refresh.svg"} alt="" />}
      <span>{label}</span>
    </button>
  );
}
