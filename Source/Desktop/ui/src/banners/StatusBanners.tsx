// The producers of the banners under the menu bar; they render nothing and write the notice store.
import { useEffect, useRef } from "react";
import { useCountdown } from "../format/useCountdown";
import { onDaemonEvent } from "../service/daemonEvents";
import { clearNotice, setNotice } from "../service/notices";
import { useDaemon } from "../state/DaemonProvider";
import { useLimits } from "../state/LimitsProvider";
import { useSession } from "../state/SessionProvider";
import { useThrottleWaits } from "../state/useThrottleWaits";
import { serverDisplayName, serviceBannerText, storageNotice } from "./bannerTexts";

export function ServiceBanner() {
  const { connected, generation, problem } = useDaemon();
  const text = serviceBannerText(connected, generation, problem);
  useEffect(() => {
    if (text === null) clearNotice("daemon");
    else setNotice("daemon", { level: "error", text });
  }, [text]);
  return null;
}

export function SignInBanner() {
  const { connected } = useDaemon();
  const { server, signedIn, retryAfter, serverName } = useSession();
  const left = useCountdown(!connected || signedIn ? null : retryAfter, useThrottleWaits(server));
  useEffect(() => {
    if (!connected || signedIn) {
      clearNotice("session");
      return;
    }
    const name = serverDisplayName(serverName, server);
    clearNotice("signin");
    if (retryAfter && left > 0) {
      setNotice("session", { level: "info", text: `Too many sign-in attempts at ${name}. Signing back in on its own in ${left} s.` });
    } else {
      setNotice("session", {
        level: "warning",
        text: name ? `You aren't signed in to ${name}.` : "You aren't signed in to a server.",
        action: { label: "Sign In", modal: "connections" },
      });
    }
  }, [connected, signedIn, server, serverName, retryAfter, left]);
  return null;
}

export function StorageBanner() {
  const { limits, openHostingPanel } = useLimits();
  const { server, signedIn } = useSession();
  const last = useRef<string | null>(null);
  const notice = storageNotice(limits);
  const key = notice ? `storage:${notice.step}` : null;

  useEffect(() => {
    if (last.current) clearNotice(last.current);
    last.current = null;
  }, [server, signedIn]);

  useEffect(() => {
    if (last.current && last.current !== key) clearNotice(last.current);
    last.current = key;
    if (!notice || !key) return;
    setNotice(key, {
      level: "warning",
      text: notice.text,
      dismissable: true,
      action: notice.withAction ? { label: "Storage options", run: openHostingPanel } : undefined,
    });
  }, [key, notice?.text, notice?.withAction, openHostingPanel]);
  return null;
}

let noticeCount = 0;

export function ServiceNotices() {
  useEffect(
    () =>
      onDaemonEvent("notice", (e) => {
        noticeCount += 1;
        setNotice(`notice:${noticeCount}`, {
          level: e.level === "warning" ? "warning" : "info",
          text: typeof e.message === "string" ? e.message : String(e.message ?? ""),
          dismissable: true,
        });
      }),
    [],
  );
  return null;
}
