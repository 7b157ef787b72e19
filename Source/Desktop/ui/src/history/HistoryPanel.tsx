// The project's revisions, newest first, with paging, search and details; only those of the selected
// files when files are selected in the repository panel; or one file's version graph.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { formatIsoTime } from "../format/format";
import { UserAvatar } from "../format/UserAvatar";
import { onDaemonEvent } from "../service/daemonEvents";
import { panelErrorText } from "../service/classifyError";
import type { PageError } from "../service/errors";
import { rejectionText } from "../service/errors";
import { tellLateFailure } from "../service/lateFailure";
import { useApi, useCommand } from "../service/useApi";
import { coalesce } from "../state/coalesce";
import { useDaemon } from "../state/DaemonProvider";
import { usePeople } from "../state/PeopleProvider";
import {
  changesOf,
  detailsHead,
  filterPaths,
  PAGE_SIZE,
  rowMatches,
  rowsFromHistories,
  rowsFromLog,
  type HistoryRow,
  type RevisionDetails,
} from "./historyRules";
import { setHistoryView, useHistoryView } from "./historyViewStore";
import { RevisionDialog } from "./RevisionDialog";
import { RevisionGraph } from "./RevisionGraph";
import type { FileHistoryEntry } from "./revisionGraph";
import { rollbackFiles, type RollbackFailure } from "./rollbackFiles";
import { truncateDescription } from "./truncateDescription";

const RELOAD_GATHER_MS = 250;

// The panel's own text for a failure: none for one already shown as a page-wide notice.
const ownErrorText = (reason: unknown) => ((reason as PageError | null)?.general ? null : rejectionText(reason));

type Histories = { histories?: Record<string, FileHistoryEntry[]> };

export function HistoryPanel() {
  const api = useApi();
  const command = useCommand();
  const { current, workspaces } = useDaemon();
  const { getUser, server } = usePeople();
  const view = useHistoryView();
  const workspace = workspaces.find((w) => w.root === current) ?? null;
  const project = workspace?.projectId ?? null;
  const root = workspace?.root ?? null;
  const projectName = workspace?.project || root;
  const [search, setSearch] = useState("");
  const [rows, setRows] = useState<HistoryRow[]>([]);
  const [older, setOlder] = useState(false);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [reloads, setReloads] = useState(0);
  const [details, setDetails] = useState<RevisionDetails | null>(null);
  // The graph's entries are kept with the file and workspace they were read for: another file's cards
  // are never drawn under this one's name.
  const [graphRead, setGraphRead] = useState<{ path: string | null; root: string | null; entries: FileHistoryEntry[] }>({ path: null, root: null, entries: [] });
  const run = useRef(0);

  // The repository view holds what its panel last showed: once the page has turned to another workspace
  // (with that panel closed, or on a page without it) its selection, anchor, hashes and the graph's file
  // name files of the workspace left.
  const ownView = root !== null && view.root === root;
  const ownGraph = root !== null && view.graphRoot === root;
  const paths = useMemo(
    () => (ownView ? filterPaths(view.selectedIds, view.tree, view.rootId) : []),
    [ownView, view.selectedIds, view.tree, view.rootId],
  );
  const pathsKey = paths.join("\n");
  const graphPath = useMemo(() => {
    if (view.graphPath && ownGraph) return view.graphPath;
    if (!ownView || !view.anchorId || !view.rootId) return null;
    const find = (nodes: typeof view.tree): { id: string; type: string } | null => {
      for (const n of nodes ?? []) {
        if (n.id === view.anchorId) return n;
        const inner = find(n.children ?? null);
        if (inner) return inner;
      }
      return null;
    };
    const anchor = find(view.tree);
    return anchor?.type === "file" ? anchor.id.slice(view.rootId.length) : null;
  }, [ownView, ownGraph, view.graphPath, view.anchorId, view.rootId, view.tree]);
  const projectPath = encodeURIComponent(project ?? "");

  // Rows, paging and errors belong to the workspace and project they were read for: a row left over
  // from another project would open the revision of its number in this one.
  const listOf = `${root ?? ""}\n${project ?? ""}`;
  const [rowsOf, setRowsOf] = useState(listOf);
  if (rowsOf !== listOf) {
    setRowsOf(listOf);
    setRows([]);
    setOlder(false);
    setError(null);
  }

  useEffect(() => {
    // A run or page still in flight is discarded whatever comes next, no project included.
    const id = ++run.current;
    if (!project || view.historyView === "graph") {
      setLoading(false);
      setError(null);
      return;
    }
    setLoading(true);
    setError(null);
    const load = async () => {
      if (paths.length > 0) {
        const answer = await command<Histories>(["log", ...paths.map((p) => `//${p}`), "-n", "200"], { cwd: root ?? "/" });
        return { rows: rowsFromHistories(answer?.histories), older: false };
      }
      const page = rowsFromLog(await api("GET", `/api/projects/${projectPath}/log?limit=${PAGE_SIZE}`));
      return { rows: page, older: page.length === PAGE_SIZE };
    };
    load().then(
      (loaded) => {
        if (run.current !== id) return;
        setRows(loaded.rows);
        setOlder(loaded.older);
        setLoading(false);
      },
      (reason) => {
        if (run.current !== id) return;
        setError(panelErrorText(reason as PageError));
        setLoading(false);
      },
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [pathsKey, project, view.historyView, reloads, view.submits, current, api, command]);

  useEffect(() => () => void ++run.current, []);

  useEffect(() => {
    const reload = coalesce(() => setReloads((n) => n + 1), RELOAD_GATHER_MS);
    const off = onDaemonEvent("workspaceChanged", (e) => {
      if (e.workspace === current && e.server) reload.poke();
    });
    return () => {
      off();
      reload.cancel();
    };
  }, [current]);

  useEffect(() => {
    if (view.historyView !== "graph" || !graphPath) {
      setGraphRead({ path: null, root: null, entries: [] });
      return;
    }
    let alive = true;
    command<Histories>(["log", `//${graphPath}`, "-n", "1000"], { cwd: root ?? "/" }).then(
      (answer) => {
        if (!alive) return;
        const entries = [...(answer?.histories?.[graphPath] ?? [])].sort((a, b) => a.revision - b.revision);
        setGraphRead({ path: graphPath, root, entries });
      },
      () => alive && setGraphRead({ path: graphPath, root, entries: [] }),
    );
    return () => {
      alive = false;
    };
  }, [view.historyView, graphPath, root, command, reloads, view.submits]);
  const graph = graphRead.path === graphPath && graphRead.root === root ? graphRead.entries : [];

  async function loadOlder() {
    const last = rows[rows.length - 1];
    if (!last) return;
    // A page that answers after the list was loaded again belongs to the rows it replaced: appended to
    // the new ones it would skip or repeat revisions.
    const id = run.current;
    setLoading(true);
    try {
      const page = rowsFromLog(await api("GET", `/api/projects/${projectPath}/log?limit=${PAGE_SIZE}&before=${last.revision}`));
      if (run.current !== id) return;
      setRows((r) => [...r, ...page]);
      setOlder(page.length === PAGE_SIZE);
    } catch (reason) {
      if (run.current === id) setError(ownErrorText(reason));
    } finally {
      if (run.current === id) setLoading(false);
    }
  }

  // Details that answer after a newer request, a change of project or the panel's end are dropped, and
  // open ones close with their project: their dialog would roll back files of what is shown now to a
  // revision of something else.
  const detailsCall = useRef(0);
  useEffect(
    () => () => {
      ++detailsCall.current;
      setDetails(null);
    },
    [projectPath, root],
  );
  const openDetails = useCallback(
    async (revision: number) => {
      const id = ++detailsCall.current;
      try {
        const answer = await api("GET", `/api/projects/${projectPath}/revisions/${revision}`);
        let part = changesOf(answer);
        const changes = [...part.changes];
        // A page without changes ends the reading whatever its `more` says: asking again after the same
        // change would get the same page for ever.
        while (part.more && part.changes.length > 0 && detailsCall.current === id) {
          const after = changes[changes.length - 1].seq;
          part = changesOf(await api("GET", `/api/projects/${projectPath}/revisions/${revision}?after=${after}`));
          changes.push(...part.changes);
        }
        if (detailsCall.current !== id) return;
        setDetails({ ...detailsHead(answer), changes: changes.map(({ seq: _seq, ...c }) => c) });
      } catch (reason) {
        if (detailsCall.current === id) setError(ownErrorText(reason));
      }
    },
    [api, projectPath],
  );

  // What is shown now, for a rollback that ends after its dialog was left.
  const onScreen = useRef({ details, root });
  onScreen.current = { details, root };

  // One dialog per revision: a selection, confirmation or rollback message of one revision is never
  // carried into another's dialog when that one is opened while the first is still shown.
  const dialog = details && (
    <RevisionDialog
      key={details.revision}
      revision={details}
      onClose={() => setDetails(null)}
      onShowInGraph={(path) => {
        setDetails(null);
        setHistoryView({ historyView: "graph", graphPath: path, graphRoot: root });
      }}
      onRollBack={async (chosen, revision) => {
        // Details opened while the rollback ran are not the ones it was started from: they stay open.
        const id = detailsCall.current;
        try {
          await rollbackFiles(command, root ?? "/", chosen, revision);
        } catch (reason) {
          // Its own dialog tells of a failure while it is open; once it has been left the page's notices
          // do (the list's error bar is cleared by the reload a rolled-back file's revision brings),
          // naming the project once the page has turned to another workspace.
          if (onScreen.current.details === details) throw reason;
          const what = `Rolling back ${(reason as RollbackFailure).failed}`;
          const late = { ...(reason as RollbackFailure), message: (reason as RollbackFailure).detail };
          tellLateFailure(what, late, null, onScreen.current.root === root ? null : `${what} in ${projectName}`);
          return;
        }
        if (detailsCall.current === id) setDetails(null);
      }}
      initiallySelected={view.historyView === "graph" && graphPath ? [graphPath] : undefined}
    />
  );

  const errorBar = error && (
    <div className="history-error">
      {error}
      <button type="button" className="history-error-retry" onClick={() => setReloads((n) => n + 1)}>
        Retry
      </button>
    </div>
  );

  if (view.historyView === "graph") {
    // The graph has no table to show a failure under: the details a card failed to open say so here.
    return (
      <div className="history-container">
        <div className="history-graph-wrap">
          <RevisionGraph
            history={graph}
            path={graphPath}
            headHash={graphPath && ownView ? (view.serverHashes.get(graphPath) ?? null) : null}
            syncedHash={null}
            onOpenRevision={(r) => void openDetails(r)}
          />
        </div>
        {errorBar}
        {dialog}
      </div>
    );
  }

  const shown = rows.filter((r) => rowMatches(r, search, getUser(r.author).displayName ?? r.author));
  return (
    <div className="history-container">
      <div className="history-table-wrap">
        <table className="history-table">
          <thead>
            <tr>
              <th className="col-revision">Revision</th>
              <th className="col-date">Date submitted</th>
              <th className="col-author">Submitted by</th>
              <th className="col-description">Description</th>
            </tr>
          </thead>
          <tbody>
            {shown.map((row, i) => {
              const open = details?.revision === row.revision;
              const user = getUser(row.author);
              const cut = truncateDescription(row.description);
              const classes = [i % 2 === 1 ? "history-row--alt" : "", open ? "history-row--expanded" : ""].filter(Boolean).join(" ");
              return (
                <tr key={row.revision} className={classes || undefined} onDoubleClick={() => void openDetails(row.revision)}>
                  <td className="history-revision-cell">
                    <button
                      type="button"
                      className="history-revision-toggle"
                      aria-label={open ? "Close revision details" : "Open revision details"}
                      onClick={() => (open ? setDetails(null) : void openDetails(row.revision))}
                    >
                      <img className="history-revision-toggle-icon" src={open ? "assets/arrow_down.svg" : "assets/arrow_right.svg"} alt="" />
                    </button>
                    {row.revision}
                  </td>
                  <td>{formatIsoTime(row.date)}</td>
                  <td>
                    <span className="history-author-cell">
                      <UserAvatar server={server} handle={row.author} hasAvatar={user.hasAvatar === true} size={22} />
                      <span className="history-author-name">{user.displayName}</span>
                    </span>
                  </td>
                  <td title={cut.truncated ? row.description : undefined}>{cut.text}</td>
                </tr>
              );
            })}
            <tr className="history-row--status">
              <td colSpan={4}>
                {loading ? (
                  rows.length === 0 ? (
                    "Loading history…"
                  ) : (
                    "Loading…"
                  )
                ) : older && search.trim() === "" ? (
                  <button type="button" className="history-load-more" onClick={() => void loadOlder()}>
                    Load older revisions
                  </button>
                ) : !error && shown.length === 0 ? (
                  "No revisions."
                ) : null}
              </td>
            </tr>
          </tbody>
        </table>
        {errorBar}
      </div>
      <div className="history-footer">
        <img src="assets/search.svg" alt="" />
        <input className="history-search" placeholder="Search" aria-label="Search" value={search} onChange={(e) => setSearch(e.target.value)} />
      </div>
      {dialog}
    </div>
  );
}

export function HistoryHeaderMenus() {
  const { historyView } = useHistoryView();
  return (
    <button type="button" className="panel-header-menu" onClick={() => setHistoryView({ historyView: historyView === "graph" ? "list" : "graph" })}>
      {historyView === "graph" ? "List View" : "Graph View"}
    </button>
  );
}
