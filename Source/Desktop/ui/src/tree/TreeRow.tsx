// One row of the file table. Rows are drawn again only when what they show changes, so that a change
// of one file or a scroll step redraws the rows concerned and not the whole window of rows.
import { memo, useCallback, type MouseEvent as ReactMouseEvent } from "react";
import type { Presentation, Tally } from "../files/fileStates";
import type { Tab } from "../repository/treeBuild";
import { StatusIcon } from "../ui/StatusIcon";
import { TallyRow } from "./TallyRow";
import type { TreeNode } from "./treeNodes";

const INDENT = 16;

// What a row does, the same object for every row and every drawing of the table.
export interface RowActions {
  mouseDown(e: ReactMouseEvent, index: number, id: string): void;
  // `held`: whether the left button is down as the pointer comes onto the row.
  enter(index: number, held: boolean): void;
  click(e: ReactMouseEvent, index: number, id: string): void;
  toggle(node: TreeNode): void;
  contextMenu(e: ReactMouseEvent, node: TreeNode, id: string, selected: boolean): void;
  register(id: string, element: HTMLElement | null): void;
  stateChip(presentation: Presentation): void;
  tallyChip(tally: Tally, folder: TreeNode): void;
}

// The node and its depth rather than the visible row: the rows are listed anew after every change of the
// tree, the nodes that did not change are the same objects.
export interface TreeRowProps {
  node: TreeNode;
  depth: number;
  index: number;
  mode: Tab;
  selected: boolean;
  focused: boolean;
  dropTarget: boolean;
  pulsing: boolean;
  toggleable: boolean;
  // A file's presentation; none for folders and files without a state.
  state: Presentation | undefined;
  // A folded folder's tallies (other than the root's); none otherwise.
  tallies: Tally[] | null;
  actions: RowActions;
}

export const inButton = (e: ReactMouseEvent) => (e.target as HTMLElement).closest("button") !== null;

export const TreeRow = memo(function TreeRow({ node: n, depth, index, mode, selected, focused, dropTarget, pulsing, toggleable, state, tallies, actions }: TreeRowProps) {
  const id = n.id;
  const register = useCallback((el: HTMLElement | null) => actions.register(id, el), [actions, id]);
  const deleted = state?.kind === "markedForDelete" || state?.kind === "movedAway";
  const classes = ["tree-node"];
  if (index % 2 === 1) classes.push("tree-node--alt");
  if (selected) classes.push("tree-node--selected");
  if (focused) classes.push("tree-node--focused");
  if (n.isRoot) classes.push("tree-node--root");
  if (deleted) classes.push("tree-node--deleted");
  if (dropTarget) classes.push("tree-node--drop-target");
  if (n.ignored) classes.push("tree-node--ignored");

  let stateCell;
  if (state) {
    stateCell = (
      <button
        type="button"
        className={`tree-col-status status-chip status-chip--${state.color}`}
        title={state.title}
        onClick={(e) => {
          e.stopPropagation();
          actions.stateChip(state);
        }}
      >
        <StatusIcon icon={state.icon} color={state.color} className="status-chip-icon" />
        <span className="status-chip-label">{state.label}</span>
      </button>
    );
  } else if (tallies && tallies.length > 0) {
    stateCell = <TallyRow tallies={tallies} onChip={(t) => actions.tallyChip(t, n)} />;
  } else stateCell = <div className="tree-col-status" />;

  return (
    <div className="tree-item" role="treeitem" aria-selected={selected} aria-expanded={n.type === "folder" ? !!n.expanded : undefined}>
      <div
        className={classes.join(" ")}
        data-node-id={id}
        ref={register}
        onMouseDown={(e) => actions.mouseDown(e, index, id)}
        onMouseEnter={(e) => actions.enter(index, (e.buttons & 1) === 1)}
        onClick={(e) => actions.click(e, index, id)}
        onDoubleClick={(e) => !inButton(e) && toggleable && actions.toggle(n)}
        onContextMenu={(e) => actions.contextMenu(e, n, id, selected)}
      >
        <div className={`tree-ribbon${selected ? " tree-ribbon--on" : ""}`} />
        <div className="tree-node-main">
          <span className="tree-indent" style={{ width: depth * INDENT }} />
          {toggleable ? (
            <button type="button" className="tree-toggle" aria-label={n.expanded ? "Fold" : "Unfold"} onClick={() => actions.toggle(n)}>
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
          <span className={`tree-label${pulsing ? " tree-label--pulse" : ""}${deleted ? " tree-label--deleted" : ""}`}>{n.name}</span>
        </div>
        {stateCell}
        <div className="tree-col-size">{n.size || "--"}</div>
        <div className="tree-col-modified">{n.modified || "--"}</div>
      </div>
    </div>
  );
});
