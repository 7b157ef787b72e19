// Follows file drags over the window while the panel is shown: highlights the target folder and imports
// what is dropped.
import { useEffect, useRef, useState } from "react";
import { shell } from "../shell/shell";
import { dropPoint, dropTargetAt, type DropTarget } from "./fileDrop";

export interface DropContext {
  tab: string;
  rootId: string;
  hasRecord: boolean;
  container: Element | null;
  folderOf(path: string): string;
  importInto(into: string, sources: string[]): void;
}

export function useFileDrop(context: DropContext): string | null {
  const latest = useRef(context);
  latest.current = context;
  const [target, setTarget] = useState<DropTarget | null>(null);
  useEffect(() => {
    let ended = false;
    let stop: (() => void) | null = null;
    void shell()
      .onFileDrop((event) => {
        const c = latest.current;
        const point = dropPoint(event, window.devicePixelRatio || 1);
        if (point.type === "leave") {
          setTarget(null);
          return;
        }
        const found = dropTargetAt(point, c, (x, y) => document.elementFromPoint(x, y));
        if (point.type === "drop") {
          setTarget(null);
          if (found && point.paths.length > 0) c.importInto(found.into, point.paths);
          return;
        }
        setTarget(found);
      })
      .then((unlisten) => {
        if (ended) unlisten();
        else stop = unlisten;
      });
    return () => {
      ended = true;
      stop?.();
    };
  }, []);
  return target?.id ?? null;
}
