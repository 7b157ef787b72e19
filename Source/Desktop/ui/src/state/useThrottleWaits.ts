import { useEffect, useState } from "react";
import { onDaemonEvent } from "../service/daemonEvents";

// Counts the throttled sign-ins the service reports for one server. Each is a wait of its own, also when
// it names the same seconds as the one before, so a countdown given this count restarts for every one.
export function useThrottleWaits(server: string | null | undefined): number {
  const [waits, setWaits] = useState(0);
  useEffect(
    () =>
      onDaemonEvent("server", (e) => {
        if (e.host === server && typeof e.retryAfter === "number") setWaits((n) => n + 1);
      }),
    [server],
  );
  return waits;
}
