// The window layout of every page and the current page, kept in local storage.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { readStored, writeStored } from "../state/storage";
import type { PanelId } from "../ui/panels";
import { layoutsText, loadLayouts, LAYOUTS_KEY, type Layouts } from "./layoutStorage";
import {
  defaultLayout,
  dockPanel,
  isPageId,
  panelIdsIn,
  PAGE_PANELS,
  resizeSplit as resizeAt,
  toggleVisible as toggleIn,
  type ChildKey,
  type Edge,
  type LayoutNode,
  type PageId,
} from "./layoutTree";

export const PAGE_KEY = "nrv-page";

export interface DropZone {
  target: PanelId;
  edge: Edge;
}

export interface DragState {
  panelId: PanelId;
  frame: HTMLElement | null;
  zone: DropZone | null;
}

export interface WindowLayout {
  page: PageId;
  setPage(page: string): void;
  layout: LayoutNode;
  visibility: Partial<Record<PanelId, boolean>>;
  dragState: DragState | null;
  toggleVisible(panel: PanelId, show: boolean): void;
  resetWindows(): void;
  resizeSplit(path: ChildKey[], ratio: number): void;
  startDrag(panel: PanelId, frame: HTMLElement | null): void;
  updateDragZone(zone: DropZone | null): void;
  endDrag(): void;
}

function storedPage(): PageId {
  const stored = readStored(PAGE_KEY);
  return isPageId(stored) ? stored : "revision";
}

export function useWindowLayout(): WindowLayout {
  const [page, setPageState] = useState<PageId>(storedPage);
  const [layouts, setLayouts] = useState<Layouts>(() => loadLayouts(readStored));
  const [dragState, setDragState] = useState<DragState | null>(null);
  const drag = useRef<DragState | null>(null);

  useEffect(() => writeStored(PAGE_KEY, page), [page]);
  useEffect(() => writeStored(LAYOUTS_KEY, layoutsText(layouts)), [layouts]);

  const change = useCallback(
    (fn: (tree: LayoutNode) => LayoutNode) => setLayouts((all) => ({ ...all, [page]: fn(all[page] ?? defaultLayout(page)) })),
    [page],
  );

  const setPage = useCallback((next: string) => {
    if (isPageId(next)) setPageState(next);
  }, []);
  const toggleVisible = useCallback(
    (panel: PanelId, show: boolean) => change((tree) => toggleIn(tree, panel, show, page)),
    [change, page],
  );
  const resetWindows = useCallback(() => change(() => defaultLayout(page)), [change, page]);
  const resizeSplit = useCallback((path: ChildKey[], ratio: number) => change((tree) => resizeAt(tree, path, ratio)), [change]);
  // The ref follows every drag change at once, not only once the page has drawn it: a release that comes
  // right after the pointer entered a zone still docks onto that zone.
  const startDrag = useCallback((panelId: PanelId, frame: HTMLElement | null) => {
    drag.current = { panelId, frame, zone: null };
    setDragState(drag.current);
  }, []);
  const updateDragZone = useCallback((zone: DropZone | null) => {
    // Leaving a zone keeps the last one entered.
    if (!zone) return;
    if (drag.current) drag.current = { ...drag.current, zone };
    setDragState((d) => (d ? { ...d, zone } : d));
  }, []);
  const endDrag = useCallback(() => {
    const d = drag.current;
    if (!d) return;
    drag.current = null;
    setDragState(null);
    if (d.zone && d.zone.target !== d.panelId) {
      const { target, edge } = d.zone;
      change((tree) => dockPanel(tree, d.panelId, edge, target, page));
    }
  }, [change, page]);

  const layout = layouts[page];
  const visibility = useMemo(() => {
    const shown = new Set(panelIdsIn(layout));
    return Object.fromEntries(PAGE_PANELS[page].map((p) => [p, shown.has(p)])) as Partial<Record<PanelId, boolean>>;
  }, [layout, page]);

  return { page, setPage, layout, visibility, dragState, toggleVisible, resetWindows, resizeSplit, startDrag, updateDragZone, endDrag };
}
