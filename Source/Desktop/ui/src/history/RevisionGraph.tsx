// The life of one file as cards, one per distinct content, with pan and zoom.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { UserAvatar } from "../format/UserAvatar";
import { usePeople } from "../state/PeopleProvider";
import { changeLabel } from "../submit/changeWords";
import {
  buildRevisionGraph,
  canvasSize,
  cardAuthorName,
  centredOffset,
  COLUMN,
  edgePath,
  ROW,
  zoomStep,
  type FileHistoryEntry,
} from "./revisionGraph";

interface Props {
  history: FileHistoryEntry[];
  path: string | null;
  headHash: string | null;
  syncedHash: string | null;
  onOpenRevision(revision: number): void;
}

export function RevisionGraph({ history, path, headHash, syncedHash, onOpenRevision }: Props) {
  const { getUser, server } = usePeople();
  const nodes = useMemo(() => buildRevisionGraph(history, headHash, syncedHash), [history, headHash, syncedHash]);
  const view = useRef<HTMLDivElement>(null);
  const [zoom, setZoom] = useState(1);
  const [offset, setOffset] = useState({ x: 0, y: 0 });
  const drag = useRef<{ x: number; y: number } | null>(null);
  const [dragging, setDragging] = useState(false);
  const zoomRef = useRef({ zoom, offset });
  zoomRef.current = { zoom, offset };

  useEffect(() => {
    const el = view.current;
    const focus = nodes.find((n) => n.isCurrent) ?? nodes[nodes.length - 1];
    setZoom(1);
    setOffset(centredOffset(focus, { width: el?.clientWidth ?? 0, height: el?.clientHeight ?? 0 }));
    // Centred again only when the file or the number of cards changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [path, nodes.length]);

  useEffect(() => {
    const el = view.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      const centre = { x: el.clientWidth / 2, y: el.clientHeight / 2 };
      const next = zoomStep(zoomRef.current.zoom, zoomRef.current.offset, centre, e.deltaY);
      setZoom(next.zoom);
      setOffset(next.offset);
    };
    el.addEventListener("wheel", onWheel, { passive: false });
    return () => el.removeEventListener("wheel", onWheel);
  }, [nodes.length > 0]);

  useEffect(() => {
    if (!dragging) return;
    const move = (e: MouseEvent) => {
      const last = drag.current;
      if (!last) return;
      drag.current = { x: e.clientX, y: e.clientY };
      setOffset((o) => ({ x: o.x + e.clientX - last.x, y: o.y + e.clientY - last.y }));
    };
    const up = () => {
      drag.current = null;
      setDragging(false);
    };
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
    return () => {
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", up);
    };
  }, [dragging]);

  if (!path) return <div className="graph-view graph-view--empty">Select a file to see its revision graph.</div>;
  if (nodes.length === 0) return <div className="graph-view graph-view--empty">No revisions recorded for this file.</div>;
  const size = canvasSize(nodes);
  const onCardKey = (e: KeyboardEvent, revision: number) => {
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      onOpenRevision(revision);
    }
  };
  return (
    <div
      ref={view}
      className={`graph-view${dragging ? " graph-view--dragging" : ""}`}
      onMouseDown={(e) => {
        if (e.button !== 0 || (e.target as HTMLElement).closest(".graph-card, .graph-view-file")) return;
        drag.current = { x: e.clientX, y: e.clientY };
        setDragging(true);
      }}
    >
      <div className="graph-view-file">{path}</div>
      <div
        className="graph-canvas"
        style={{ width: size.width, height: size.height, transform: `translate(${offset.x}px, ${offset.y}px) scale(${zoom})` }}
      >
        <svg className="graph-edges" width={size.width} height={size.height}>
          {nodes
            .filter((n) => n.parent !== null)
            .map((n) => (
              <path key={n.version} className={`graph-edge${n.isDead ? " graph-edge--dead" : ""}`} d={edgePath(nodes[n.parent! - 1], n)} />
            ))}
        </svg>
        {nodes.map((n) => {
          const user = getUser(n.author);
          const name = user.displayName ?? n.author;
          const classes = ["graph-card", n.isCurrent ? "graph-card--current" : "", n.isLocal && !n.isCurrent ? "graph-card--local" : "", n.isDead ? "graph-card--dead" : ""];
          return (
            <div
              key={n.version}
              className={classes.filter(Boolean).join(" ")}
              style={{ left: n.x * COLUMN, top: n.y * ROW }}
              role="button"
              tabIndex={0}
              data-version={n.version}
              onClick={() => onOpenRevision(n.firstRevision)}
              onKeyDown={(e) => onCardKey(e, n.firstRevision)}
            >
              <div className="graph-card-version">{n.depth + 1}</div>
              <div className="graph-card-author">
                <UserAvatar server={server} handle={n.author} hasAvatar={user.hasAvatar === true} size={16} />
                <span className="graph-card-author-name" title={name}>
                  {cardAuthorName(name)}
                </span>
                <span className={`graph-card-status graph-card-status--${n.change}`}>{changeLabel(n.change).toUpperCase()}</span>
              </div>
              <div className="graph-card-desc">
                <span className={`graph-card-desc-text${n.description ? "" : " graph-card-desc-text--empty"}`}>
                  {n.description || "(no description)"}
                </span>
              </div>
            </div>
          );
        })}
      </div>
    </div>
  );
}
