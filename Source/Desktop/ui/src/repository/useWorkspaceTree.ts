// The feed of the current workspace's files for the repository panel, restarted on every new service
// connection and every change of workspace.
import { useEffect, useRef, useState } from "react";
import { daemonOp } from "../service/daemon";
import { onDaemonEvent } from "../service/daemonEvents";
import { useDaemon } from "../state/DaemonProvider";
import { EMPTY_FEED, TreeFeed, type FeedState, type TreeAnswer } from "./treeFeed";

export function nextFrame(run: () => void): () => void {
  if (typeof requestAnimationFrame === "function") {
    const id = requestAnimationFrame(run);
    return () => cancelAnimationFrame(id);
  }
  const id = setTimeout(run, 16);
  return () => clearTimeout(id);
}

export function useWorkspaceTree(root: string | null): FeedState & { retry(): void } {
  const { generation } = useDaemon();
  const [state, setState] = useState<FeedState>(EMPTY_FEED);
  const latest = useRef(state);
  latest.current = state;
  const feed = useRef<TreeFeed | null>(null);

  useEffect(() => {
    if (!root || generation === 0) return;
    const f = new TreeFeed(root, latest.current, {
      request: (op) => daemonOp<TreeAnswer>(op),
      subscribe: (handler) => onDaemonEvent("workspaceChanged", (e) => handler(e as { workspace?: unknown; paths?: unknown })),
      frame: nextFrame,
      timer: (run, ms) => {
        const id = setTimeout(run, ms);
        return () => clearTimeout(id);
      },
      publish: setState,
    });
    feed.current = f;
    return () => {
      f.stop();
      if (feed.current === f) feed.current = null;
    };
  }, [root, generation]);

  return { ...state, retry: () => feed.current?.retry() };
}
