// The feed of the current workspace's files for the repository panel, restarted on every new service
// connection and every change of workspace.
import { useEffect, useRef, useState } from "react";
import { daemonOp } from "../service/daemon";
import { onDaemonEvent } from "../service/daemonEvents";
import { useDaemon } from "../state/DaemonProvider";
import { EMPTY_FEED, TreeFeed, type FeedState, type TreeAnswer } from "./treeFeed";

// The next animation frame, or 16 ms at the latest: a window that is hidden or not painted gets no
// frames, and its tree must still follow the service's events.
export function nextFrame(run: () => void): () => void {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    cancel();
    run();
  };
  const timer = setTimeout(once, 16);
  const frame = typeof requestAnimationFrame === "function" ? requestAnimationFrame(once) : null;
  const cancel = () => {
    clearTimeout(timer);
    if (frame !== null) cancelAnimationFrame(frame);
  };
  return () => {
    done = true;
    cancel();
  };
}

export interface WorkspaceTree extends FeedState {
  retry(): void;
  // Reads the tree again after the page changed files itself (none: the whole tree).
  changed(paths: readonly string[] | null): void;
}

export function useWorkspaceTree(root: string | null): WorkspaceTree {
  const { generation } = useDaemon();
  // The lists and the workspace whose answers made them. A new connection keeps the lists of the same
  // workspace until its own answer; a workspace switched to is being read until its first answer, and is
  // never shown the files, states or watch warning of the one before, which say nothing about it.
  const [shown, setShown] = useState<{ root: string | null; state: FeedState }>({ root: null, state: EMPTY_FEED });
  const state = shown.root === root ? shown.state : EMPTY_FEED;
  const latest = useRef(state);
  latest.current = state;
  const feed = useRef<TreeFeed | null>(null);

  useEffect(() => {
    if (!root || generation === 0) return;
    const setState = (next: FeedState) => setShown({ root, state: next });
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

  return { ...state, retry: () => feed.current?.retry(), changed: (paths) => feed.current?.changed(paths) };
}
