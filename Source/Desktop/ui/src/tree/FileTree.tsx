// The file table: a virtualised list of tree rows under four sortable columns, with mouse and keyboard
// selection, folding, state chips, folder tallies and right-click menus.
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type MouseEvent as ReactMouseEvent } from "react";
import { folderTallies, stateChangesBetween, type Presentation, type Tally } from "../files/fileStates";
import type { SortOrder, Tab } from "../repository/treeBuild";
import { inButton, TreeRow, type RowActions } from "./TreeRow";
import { toggleFolder, visibleRows, type TreeNode } from "./treeNodes";
import { sortTree, type SortCache } from "./treeSort";
import { useListKeyboard } from "./useListKeyboard";

export const ROW_HEIGHT = 22;
export const OVERSCAN = 12;
const DEFAULT_VIEW_HEIGHT = 600;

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

interface DrawnTallies {
  node: TreeNode;
  states: ReadonlyMap<string, Presentation>;
  rootId: string;
  tallies: Tally[];
}

const sameTallies = (a: readonly Tally[], b: readonly Tally[]) =>
  a.length === b.length &&
  a.every((t, i) => t.key === b[i].key && t.title === b[i].title && t.paths.length === b[i].paths.length && t.paths.every((p, k) => p === b[i].paths[k]));

export function FileTree(props: FileTreeProps) {
  const { nodes, setNodes, mode, selectedIds, anchorId, onSelect, sort, setSort, scrollTop, setScrollTop, visible, rootId, states } = props;
  // Sorting by status reads the state map; the other orders do not, and keep their sorted lists over a change of states.
  const statusStates = sort.column === "status" ? states : null;
  const sortCache = useMemo((): SortCache => new WeakMap(), [sort.column, sort.direction, statusStates, rootId]);
  const sorted = useMemo(() => sortTree(nodes, sort, { states, rootId }, sortCache), [nodes, sort, states, rootId, sortCache]);
  const rows = useMemo(() => visibleRows(sorted), [sorted]);
  const ids = useMemo(() => rows.map((r) => r.id), [rows]);
  const indexOf = useMemo(() => new Map(ids.map((id, i) => [id, i])), [ids]);
  // The tallies of the folders last drawn, with the folder node and state map they were worked out from.
  const drawnTallies = useRef(new Map<string, DrawnTallies>());
  const [height, setHeight] = useState(DEFAULT_VIEW_HEIGHT);
  const [top, setTop] = useState(scrollTop);
  // The drag's start row by id: rows that come or go meanwhile move it to another index.
  const drag = useRef<{ start: string; moved: boolean } | null>(null);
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

  const onRowMouseDown = (e: ReactMouseEvent, _index: number, id: string) => {
    // A drag released off the rows ends with no click on a row; the click of this new press is not the
    // one to ignore.
    ignoreClick.current = false;
    if (e.button !== 0 || e.shiftKey || e.ctrlKey || e.metaKey || inButton(e)) return;
    drag.current = { start: id, moved: false };
    keyboard.setFocus(id);
    onSelect(new Set([id]), id);
  };

  const onRowEnter = (index: number, held: boolean) => {
    // A release the tree never heard (let go outside the window, or at the end of a drag of the row's
    // icon) ends the drag: rows passed with the button up are not selected.
    if (!held) {
      drag.current = null;
      return;
    }
    const d = drag.current;
    const start = d ? indexOf.get(d.start) : undefined;
    // Back on the start row after moving away, the range shrinks to that row.
    if (!d || start === undefined || (index === start && !d.moved)) return;
    d.moved = true;
    onSelect(range(start, index), d.start);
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

  // The rows shown when it runs: the empty-space menu holds on to this while the tree changes under it.
  const shownIds = useRef(ids);
  shownIds.current = ids;
  const selectAll = () => onSelect(new Set(shownIds.current), shownIds.current[0] ?? null);

  const { first, end } = rowWindow(rows.length, top, height);
  const shown = rows.slice(first, end);

  // A folder's tallies are kept while its node is the same and no state under it changed; equal ones
  // are handed on as the same list, so that its row is not drawn again.
  const drawn = new Map<string, DrawnTallies>();
  const talliesOf = (n: TreeNode): Tally[] | null => {
    if (n.type !== "folder" || n.isRoot || n.expanded) return null;
    const before = drawnTallies.current.get(n.id);
    let tallies: Tally[] | null = null;
    if (before && before.node === n && before.rootId === rootId) {
      const changed = before.states === states ? [] : stateChangesBetween(before.states, states);
      const folder = n.id.slice(rootId.length);
      if (changed && folder !== "" && !changed.some((p) => p.startsWith(`${folder}/`))) tallies = before.tallies;
    }
    if (!tallies) {
      tallies = folderTallies(n, states, rootId);
      if (before && sameTallies(before.tallies, tallies)) tallies = before.tallies;
    }
    drawn.set(n.id, { node: n, states, rootId, tallies });
    return tallies;
  };
  const shownTallies = shown.map((row) => talliesOf(row.node));
  drawnTallies.current = drawn;

  // The rows' handlers read the latest props and state through this reference.
  const latest = useRef<RowActions>(null as unknown as RowActions);
  latest.current = {
    mouseDown: onRowMouseDown,
    enter: onRowEnter,
    click: onRowClick,
    toggle,
    contextMenu: (e, node, id, selected) => {
      e.preventDefault();
      e.stopPropagation();
      if (!selected) {
        keyboard.setFocus(id);
        onSelect(new Set([id]), id);
      }
      props.onRowMenu(e.clientX, e.clientY, node);
    },
    register: keyboard.register,
    stateChip: props.onStateChip,
    tallyChip: props.onTallyChip,
  };
  const actions = useMemo<RowActions>(
    () => ({
      mouseDown: (e, index, id) => latest.current.mouseDown(e, index, id),
      enter: (index, held) => latest.current.enter(index, held),
      click: (e, index, id) => latest.current.click(e, index, id),
      toggle: (node) => latest.current.toggle(node),
      contextMenu: (e, node, id, selected) => latest.current.contextMenu(e, node, id, selected),
      register: (id, el) => latest.current.register(id, el),
      stateChip: (p) => latest.current.stateChip(p),
      tallyChip: (t, folder) => latest.current.tallyChip(t, folder),
    }),
    [],
  );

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
        // Enter and Space on a header, toggle or chip button press that button, not the focused row.
        const onButton = e.target !== e.currentTarget && (e.target as HTMLElement).closest("button") !== null;
        if (onButton && (e.key === "Enter" || e.key === " " || e.code === "Space")) return;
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
          const n = row.node;
          return (
            <TreeRow
              key={row.id}
              node={n}
              depth={row.depth}
              index={first + k}
              mode={mode}
              selected={selectedIds.has(row.id)}
              focused={keyboard.focusedId === row.id}
              dropTarget={props.dropTargetId === row.id}
              pulsing={props.pulsing.has(rel(n.id))}
              toggleable={isToggleable(n)}
              state={n.type === "file" ? states.get(rel(n.id)) : undefined}
              tallies={shownTallies[k]}
              actions={actions}
            />
          );
        })}
      </div>
    </div>
  );
}
