// The file table: a virtualised list of tree rows under four sortable columns, with mouse and keyboard
// selection, folding, state chips, folder tallies and right-click menus.
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type MouseEvent as ReactMouseEvent } from "react";
import { folderTallies, type Presentation, type Tally } from "../files/fileStates";
import type { SortOrder, Tab } from "../repository/treeBuild";
import { StatusIcon } from "../ui/StatusIcon";
import { toggleFolder, visibleRows, type TreeNode, type VisibleRow } from "./treeNodes";
import { sortTree } from "./treeSort";
import { useListKeyboard } from "./useListKeyboard";

export const ROW_HEIGHT = 22;
export const OVERSCAN = 12;
const DEFAULT_VIEW_HEIGHT = 600;
const INDENT = 16;

export const FILE_TREE_COLUMNS = [
  { key: "name", label: "Name", className: "col-name" },
  { key: "status", label: "Status", className: "col-status" },
  { key: "size", label: "Size", className: "col-size" },
  { key: "modified", label: "Modified", className: "col-modified" },
] as const;

export interface FileTreeProps {
  nodes: TreeNode[];
  setNodes(nodes: TreeNode[]): void;
  mode: Tab;
  selectedIds: ReadonlySet<string>;
  anchorId: string | null;
  onSelect(ids: Set<string>, anchorId: string | null): void;
  sort: SortOrder;
  setSort(sort: SortOrder): void;
  scrollTop: number;
  setScrollTop(top: number): void;
  visible: boolean;
  rootId: string;
  states: ReadonlyMap<string, Presentation>;
  onStateChip(presentation: Presentation): void;
  onTallyChip(tally: Tally, folder: TreeNode): void;
  pulsing: ReadonlySet<string>;
  dropTargetId: string | null;
  onLazyFolder(node: TreeNode): void;
  onRowMenu(x: number, y: number, node: TreeNode): void;
  onEmptyMenu(x: number, y: number, selectAll: () => void): void;
}

// The rows to draw for a scroll position: the visible ones plus the overscan on both sides.
export function rowWindow(count: number, scrollTop: number, height: number) {
  const top = Math.max(0, Math.min(scrollTop, count * ROW_HEIGHT - height));
  const first = Math.max(0, Math.floor(top / ROW_HEIGHT) - OVERSCAN);
  const end = Math.min(count, Math.ceil((top + height) / ROW_HEIGHT) + OVERSCAN);
  return { first, end };
}

const isToggleable = (n: TreeNode) => n.type === "folder" && ((n.children?.length ?? 0) > 0 || n.lazy === true);
const inButton = (e: ReactMouseEvent) => (e.target as HTMLElement).closest("button") !== null;

function TallyRow({ tallies, onChip }: { tallies: Tally[]; onChip(t: Tally): void }) {
  const rowRef = useRef<HTMLDivElement>(null);
  const [more, setMore] = useState(false);
  useLayoutEffect(() => {
    const el = rowRef.current;
    if (el) setMore(el.scrollWidth - el.clientWidth > 1);
  }, [tallies]);
  return (
    <div className="tree-col-status status-tally-cell">
      <div className="status-tally-row" ref={rowRef}>
        {tallies.map((t) => (
          <button
            key={t.key}
            type="button"
            className={`status-chip status-tally status-chip--${t.color}`}
            title={t.title}
            onClick={(e) => {
              e.stopPropagation();
              onChip(t);
            }}
          >
            <StatusIcon icon={t.icon} color={t.color} className="status-chip-icon" />
            <span className="status-chip-label">{t.count}</span>
          </button>
        ))}
      </div>
      {more && <span className="status-tally-more">…</span>}
    </div>
  );
}

export function FileTree(props: FileTreeProps) {
  const { nodes, setNodes, mode, selectedIds, anchorId, onSelect, sort, setSort, scrollTop, setScrollTop, visible, rootId, states } = props;
  const sorted = useMemo(() => sortTree(nodes, sort, { states, rootId }), [nodes, sort, states, rootId]);
  const rows = useMemo(() => visibleRows(sorted), [sorted]);
  const ids = useMemo(() => rows.map((r) => r.id), [rows]);
  const indexOf = useMemo(() => new Map(ids.map((id, i) => [id, i])), [ids]);
  const tallyCache = useMemo(() => new WeakMap<TreeNode, Tally[]>(), [states, rootId]);
  const [height, setHeight] = useState(DEFAULT_VIEW_HEIGHT);
  const [top, setTop] = useState(scrollTop);
  const drag = useRef<{ start: number; moved: boolean } | null>(null);
  const ignoreClick = useRef(false);

  const rel = (id: string) => (id.startsWith(rootId) ? id.slice(rootId.length) : "");
  const range = (a: number, b: number) => new Set(ids.slice(Math.min(a, b), Math.max(a, b) + 1));

  const keyboard = useListKeyboard(
    ids,
    selectedIds,
    (id) => {
      const next = new Set(selectedIds);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      onSelect(next, id);
    },
    (id) => onSelect(new Set([id]), id),
    visible,
    (index) => {
      const el = keyboard.containerRef.current;
      if (!el) return;
      const view = el.clientHeight - ROW_HEIGHT;
      if (index * ROW_HEIGHT < el.scrollTop) el.scrollTop = index * ROW_HEIGHT;
      else if (index * ROW_HEIGHT + ROW_HEIGHT > el.scrollTop + view) el.scrollTop = index * ROW_HEIGHT - view + ROW_HEIGHT;
    },
  );
  const container = keyboard.containerRef;

  useLayoutEffect(() => {
    const el = container.current;
    if (!el) return;
    const observer = new ResizeObserver(() => setHeight(el.clientHeight || DEFAULT_VIEW_HEIGHT));
    observer.observe(el);
    return () => observer.disconnect();
  }, [container]);

  useLayoutEffect(() => {
    const el = container.current;
    if (visible && el && scrollTop > 0 && el.scrollTop !== scrollTop) {
      el.scrollTop = scrollTop;
      setTop(el.scrollTop);
    }
    // Only when the tree is shown again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [visible]);

  useEffect(() => {
    const end = () => {
      if (drag.current?.moved) ignoreClick.current = true;
      drag.current = null;
    };
    window.addEventListener("mouseup", end);
    return () => window.removeEventListener("mouseup", end);
  }, []);

  const toggle = (node: TreeNode) => {
    if (node.lazy && !node.expanded) props.onLazyFolder(node);
    setNodes(toggleFolder(nodes, node.id));
  };

  const onRowMouseDown = (e: ReactMouseEvent, index: number, id: string) => {
    if (e.button !== 0 || e.shiftKey || e.ctrlKey || e.metaKey || inButton(e)) return;
    drag.current = { start: index, moved: false };
    keyboard.setFocus(id);
    onSelect(new Set([id]), id);
  };

  const onRowEnter = (index: number) => {
    const d = drag.current;
    if (!d || index === d.start) return;
    d.moved = true;
    onSelect(range(d.start, index), ids[d.start]);
  };

  const onRowClick = (e: ReactMouseEvent, index: number, id: string) => {
    if (ignoreClick.current) {
      ignoreClick.current = false;
      return;
    }
    if (inButton(e)) return;
    keyboard.setFocus(id);
    if (e.shiftKey && anchorId !== null) {
      const a = indexOf.get(anchorId);
      onSelect(a === undefined ? new Set([id]) : range(a, index), a === undefined ? id : anchorId);
    } else if (e.ctrlKey || e.metaKey) {
      const next = new Set(selectedIds);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      onSelect(next, id);
    } else {
      onSelect(new Set([id]), id);
    }
  };

  const selectAll = () => onSelect(new Set(ids), ids[0] ?? null);

  const { first, end } = rowWindow(rows.length, top, height);
  const shown = rows.slice(first, end);

  const stateCell = (row: VisibleRow) => {
    const n = row.node;
    if (n.type === "file") {
      const p = states.get(rel(n.id));
      if (!p) return <div className="tree-col-status" />;
      return (
        <button
          type="button"
          className={`tree-col-status status-chip status-chip--${p.color}`}
          title={p.title}
          onClick={(e) => {
            e.stopPropagation();
            props.onStateChip(p);
          }}
        >
          <StatusIcon icon={p.icon} color={p.color} className="status-chip-icon" />
          <span className="status-chip-label">{p.label}</span>
        </button>
      );
    }
    if (n.isRoot || n.expanded) return <div className="tree-col-status" />;
    let tallies = tallyCache.get(n);
    if (!tallies) {
      tallies = folderTallies(n, states, rootId);
      tallyCache.set(n, tallies);
    }
    if (tallies.length === 0) return <div className="tree-col-status" />;
    return <TallyRow tallies={tallies} onChip={(t) => props.onTallyChip(t, n)} />;
  };

  return (
    <div
      ref={container}
      className="file-tree-container"
      tabIndex={visible ? 0 : -1}
      onScroll={(e) => {
        const t = e.currentTarget.scrollTop;
        setTop(t);
        setScrollTop(t);
      }}
      onKeyDown={(e) => {
        if ((e.key === "a" || e.key === "A") && (e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey) {
          e.preventDefault();
          selectAll();
          return;
        }
        if (e.key === "Enter" && keyboard.focusedId !== null) {
          const row = rows[indexOf.get(keyboard.focusedId) ?? -1];
          if (row) {
            e.preventDefault();
            if (isToggleable(row.node)) toggle(row.node);
            else if (row.node.type === "file") onSelect(new Set([row.id]), row.id);
            return;
          }
        }
        keyboard.onKeyDown(e);
      }}
      onContextMenu={(e) => {
        const target = e.target as HTMLElement;
        if (target.closest(".tree-node") || target.closest(".file-tree-header")) return;
        e.preventDefault();
        onSelect(new Set(), null);
        props.onEmptyMenu(e.clientX, e.clientY, selectAll);
      }}
    >
      <div className="file-tree-header">
        <div className="file-tree-header-ribbon" />
        {FILE_TREE_COLUMNS.map((c) => {
          const active = sort.column === c.key;
          return (
            <button
              key={c.key}
              type="button"
              className={`file-tree-header-col ${c.className}${active ? " file-tree-header-col--active" : ""}`}
              onClick={() => setSort(active ? { column: c.key, direction: sort.direction === "asc" ? "desc" : "asc" } : { column: c.key, direction: "asc" })}
            >
              {c.label}
              {active && <span className="sort-indicator">{sort.direction === "asc" ? " ▲" : " ▼"}</span>}
            </button>
          );
        })}
      </div>
      <div className="file-tree" role="tree" style={{ paddingTop: first * ROW_HEIGHT, paddingBottom: (rows.length - end) * ROW_HEIGHT }}>
        {shown.map((row, k) => {
          const index = first + k;
          const n = row.node;
          const path = rel(n.id);
          const state = n.type === "file" ? states.get(path) : undefined;
          const deleted = state?.kind === "markedForDelete" || state?.kind === "movedAway";
          const selected = selectedIds.has(row.id);
          const classes = ["tree-node"];
          if (index % 2 === 1) classes.push("tree-node--alt");
          if (selected) classes.push("tree-node--selected");
          if (keyboard.focusedId === row.id) classes.push("tree-node--focused");
          if (n.isRoot) classes.push("tree-node--root");
          if (deleted) classes.push("tree-node--deleted");
          if (props.dropTargetId === row.id) classes.push("tree-node--drop-target");
          if (n.ignored) classes.push("tree-node--ignored");
          const toggleable = isToggleable(n);
          return (
            <div className="tree-item" key={row.id} role="treeitem" aria-selected={selected} aria-expanded={n.type === "folder" ? !!n.expanded : undefined}>
              <div
                className={classes.join(" ")}
                data-node-id={row.id}
                ref={(el) => keyboard.register(row.id, el)}
                onMouseDown={(e) => onRowMouseDown(e, index, row.id)}
                onMouseEnter={() => onRowEnter(index)}
                onClick={(e) => onRowClick(e, index, row.id)}
                onDoubleClick={(e) => !inButton(e) && toggleable && toggle(n)}
                onContextMenu={(e) => {
                  e.preventDefault();
                  e.stopPropagation();
                  if (!selected) {
                    keyboard.setFocus(row.id);
                    onSelect(new Set([row.id]), row.id);
                  }
                  props.onRowMenu(e.clientX, e.clientY, n);
                }}
              >
                <div className={`tree-ribbon${selected ? " tree-ribbon--on" : ""}`} />
                <div className="tree-node-main">
                  <span className="tree-indent" style={{ width: row.depth * INDENT }} />
                  {toggleable ? (
                    <button type="button" className="tree-toggle" aria-label={n.expanded ? "Fold" : "Unfold"} onClick={() => toggle(n)}>
                      <img className="tree-toggle-icon" src={n.expanded ? "assets/arrow_down.svg" : "assets/arrow_right.svg"} alt="" />
                    </button>
                  ) : (
                    <span className="tree-toggle tree-toggle--empty" />
                  )}
                  <img
                    className={`tree-icon${n.type === "folder" ? ` tree-icon--${mode === "repo" ? "repo" : "workspace"}` : ""}`}
                    src={n.type === "folder" ? "assets/folder.svg" : "assets/file.svg"}
                    alt=""
                  />
                  <span className={`tree-label${props.pulsing.has(path) ? " tree-label--pulse" : ""}${deleted ? " tree-label--deleted" : ""}`}>{n.name}</span>
                </div>
                {stateCell(row)}
                <div className="tree-col-size">{n.size || "--"}</div>
                <div className="tree-col-modified">{n.modified || "--"}</div>
              </div>
            </div>
          );
        })}
      </div>
    </div>
  );
}
