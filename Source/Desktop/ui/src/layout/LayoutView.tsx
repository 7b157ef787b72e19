// Draws a page's layout tree: splits with draggable bars, and a frame per panel.
import { useRef, type CSSProperties } from "react";
import { RefusalBoundary } from "../service/RefusalBoundary";
import { PanelErrorBoundary } from "../ui/PanelErrorBoundary";
import { PANEL_ICON_CLASSES, PANEL_ICONS, PANEL_TITLES, type PanelId } from "../ui/panels";
import type { ChildKey, Edge, LayoutNode, Split } from "./layoutTree";
import { clampRatio } from "./layoutTree";
import { panelEntry, panelHeaderItems } from "./panelRegistry";
import type { DragState, DropZone } from "./useWindowLayout";

export interface LayoutOps {
  dragState: DragState | null;
  resizeSplit(path: ChildKey[], ratio: number): void;
  startDrag(panel: PanelId, frame: HTMLElement | null): void;
  updateDragZone(zone: DropZone | null): void;
}

const EDGES: Edge[] = ["top", "right", "bottom", "left"];

export function LayoutView({ node, ops, path = [] }: { node: LayoutNode; ops: LayoutOps; path?: ChildKey[] }) {
  // Keyed by panel, so a frame whose place in the tree now holds another panel starts afresh instead of
  // handing that panel its own error or refusal state.
  if (node.type === "leaf") return <PanelFrame key={node.panelId} panelId={node.panelId} ops={ops} />;
  return <SplitView node={node} ops={ops} path={path} />;
}

function SplitView({ node, ops, path }: { node: Split; ops: LayoutOps; path: ChildKey[] }) {
  const box = useRef<HTMLDivElement>(null);
  const vertical = node.direction === "vertical";
  const style: CSSProperties = vertical
    ? { gridTemplateRows: `minmax(0, ${node.ratio}fr) var(--gutter-size) minmax(0, ${1 - node.ratio}fr)` }
    : { gridTemplateColumns: `minmax(0, ${node.ratio}fr) var(--gutter-size) minmax(0, ${1 - node.ratio}fr)` };

  const onGutterDown = (e: React.MouseEvent) => {
    e.preventDefault();
    const panes = box.current ? [...box.current.children].filter((c) => c.classList.contains("split-pane")) : [];
    if (panes.length !== 2) return;
    const size = (el: Element) => (vertical ? el.getBoundingClientRect().height : el.getBoundingClientRect().width);
    const first = size(panes[0]);
    const total = first + size(panes[1]);
    if (total <= 0) return;
    const start = vertical ? e.clientY : e.clientX;
    const startRatio = first / total;
    const root = document.documentElement;
    root.style.cursor = vertical ? "row-resize" : "col-resize";
    root.style.userSelect = "none";
    const move = (m: MouseEvent) => ops.resizeSplit(path, clampRatio(startRatio + ((vertical ? m.clientY : m.clientX) - start) / total));
    const up = () => {
      root.style.cursor = "";
      root.style.userSelect = "";
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", up);
    };
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
  };

  return (
    <div ref={box} className={`split${vertical ? " split--vertical" : ""}`} style={style}>
      <div className="split-pane">
        <LayoutView node={node.first} ops={ops} path={[...path, "first"]} />
      </div>
      <div className="split-gutter" onMouseDown={onGutterDown} />
      <div className="split-pane">
        <LayoutView node={node.second} ops={ops} path={[...path, "second"]} />
      </div>
    </div>
  );
}

export function PanelHeader({ panelId }: { panelId: PanelId }) {
  const iconClass = PANEL_ICON_CLASSES[panelId];
  return (
    <>
      <img className={`panel-icon${iconClass ? ` ${iconClass}` : ""}`} src={PANEL_ICONS[panelId]} alt="" />
      <span className="panel-title">{PANEL_TITLES[panelId]}</span>
    </>
  );
}

function PanelFrame({ panelId, ops }: { panelId: PanelId; ops: LayoutOps }) {
  const frame = useRef<HTMLDivElement>(null);
  const entry = panelEntry(panelId);
  const View = entry?.view;
  const Menus = entry?.headerMenus;
  const items = panelHeaderItems(panelId);
  const drag = ops.dragState;
  const dragging = drag?.panelId === panelId;
  const title = PANEL_TITLES[panelId] ?? panelId;
  return (
    <div ref={frame} className={`panel-frame${dragging ? " panel-frame--dragging" : ""}`} data-panel={panelId}>
      {EDGES.map((edge) => (
        <div
          key={edge}
          className={`panel-edge panel-edge--${edge}`}
          onMouseDown={(e) => {
            if (e.button !== 0) return;
            e.preventDefault();
            ops.startDrag(panelId, frame.current);
          }}
        />
      ))}
      {drag && !dragging && (
        <div className="drop-overlay">
          {EDGES.map((edge) => (
            <div
              key={edge}
              className={`drop-zone drop-zone--${edge}${drag.zone?.target === panelId && drag.zone.edge === edge ? " drop-zone--active" : ""}`}
              onMouseEnter={() => ops.updateDragZone({ target: panelId, edge })}
            />
          ))}
        </div>
      )}
      <div className="panel">
        <div className="panel-header">
          <PanelHeader panelId={panelId} />
          {(Menus || items.length > 0) && (
            <div className="panel-header-menus">
              {Menus && <Menus />}
              {items.map((Item, i) => (
                <Item key={i} />
              ))}
            </div>
          )}
        </div>
        <div className="panel-body">
          <PanelErrorBoundary title={title}>
            <RefusalBoundary>{View && <View />}</RefusalBoundary>
          </PanelErrorBoundary>
        </div>
      </div>
    </div>
  );
}

// The floating copy of the dragged panel's header that follows the pointer.
export function DragGhost({ panelId, x, y }: { panelId: PanelId; x: number; y: number }) {
  return (
    <div className="drag-ghost" style={{ left: x - 40, top: y - 10 }}>
      <div className="panel-header">
        <PanelHeader panelId={panelId} />
      </div>
    </div>
  );
}
