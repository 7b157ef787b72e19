import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { mountWithFooter, unmount, type Mounted } from "../testing/mount";
import { FooterSlot } from "../ui/FooterButtons";
import { allNotices, clearNotice, visibleNotices } from "../service/notices";
import type { HistoryViewState } from "./historyViewStore";

// Every server read and command line waits until the test answers it, so answers can come in any order.
const { pending, answer, api, command } = await vi.hoisted(async () => (await import("../testing/heldAnswers")).heldAnswers());
const view = vi.hoisted(() => ({ current: null as unknown as HistoryViewState }));
type Daemon = { current: string | null; workspaces: { root: string; projectId: string; project?: string }[] };
const daemon = vi.hoisted(() => ({ current: null as unknown as Daemon }));
const ONE_PROJECT: Daemon = { current: "/w", workspaces: [{ root: "/w", projectId: "p1", project: "Game" }] };

vi.mock("../service/useApi", () => ({ useApi: () => api, useCommand: () => command }));
vi.mock("../service/daemonEvents", () => ({ onDaemonEvent: () => () => {} }));
vi.mock("../state/DaemonProvider", () => ({ useDaemon: () => daemon.current }));
vi.mock("../state/PeopleProvider", () => ({ usePeople: () => ({ getUser: (handle: string) => ({ handle, displayName: handle }), server: "https://studio:7443" }) }));
vi.mock("../format/UserAvatar", () => ({ UserAvatar: () => null }));
vi.mock("./historyViewStore", () => ({ useHistoryView: () => view.current, setHistoryView: () => {} }));

const { HistoryPanel } = await import("./HistoryPanel");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let mounted: Mounted;

// The view as the repository panel publishes it for the workspace "/w".
const graphOf = (graphPath: string): HistoryViewState => ({
  root: "/w",
  graphRoot: "/w",
  selectedIds: [],
  tree: null,
  rootId: null,
  anchorId: null,
  historyView: "graph",
  graphPath,
  serverHashes: new Map(),
  submits: 0,
});
const historyOf = (path: string, ...descriptions: string[]) => ({
  histories: { [path]: descriptions.map((description, i) => ({ revision: i + 1, change: i === 0 ? "added" : "edited", hash: `${path}-${i}`, author: "@ana", description })) },
});
const cards = () => [...mounted.host.querySelectorAll(".graph-card-desc-text")].map((c) => c.textContent);

beforeEach(() => {
  pending.length = 0;
  daemon.current = ONE_PROJECT;
  view.current = graphOf("a.txt");
  mounted = mountWithFooter(<HistoryPanel />);
});

afterEach(() => {
  unmount(mounted);
  for (const n of allNotices()) clearNotice(n.key);
});

// Fails the first command line or request still waiting by that name.
async function fail(what: string, reason: unknown) {
  const index = pending.findIndex((p) => p.what === what);
  expect(index, `a request ${what}`).toBeGreaterThanOrEqual(0);
  const [p] = pending.splice(index, 1);
  await act(async () => p.fail(reason));
}

describe("the graph of another file", () => {
  it("shows none of the former file's cards under the new file's name while its history is read", async () => {
    await answer("log //a.txt -n 1000", historyOf("a.txt", "first of a", "second of a"));
    expect(cards()).toEqual(["first of a", "second of a"]);
    view.current = graphOf("b.txt");
    act(() => mounted.root.render(<HistoryPanel />));
    expect(mounted.host.querySelector(".graph-view-file")?.textContent ?? "b.txt").toBe("b.txt");
    expect(cards()).toEqual([]);
    await answer("log //b.txt -n 1000", historyOf("b.txt", "first of b"));
    expect(cards()).toEqual(["first of b"]);
  });
});

describe("a rollback still running when its details are closed", () => {
  const button = (label: string) => [...document.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === label)!;
  const details = (revision: number) => ({ number: revision, author: "@ana", at: "", description: "", changes: [{ seq: 1, path: "a.txt", op: "edit" }], more: false });
  const openCard = async (version: number, revision: number) => {
    act(() => mounted.host.querySelector<HTMLElement>(`.graph-card[data-version="${version}"]`)!.click());
    await answer(`GET /api/projects/p1/revisions/${revision}`, details(revision));
  };
  const dialogTitle = () => document.querySelector(".app-modal-title")?.textContent ?? null;

  it("ends without closing the details opened after them", async () => {
    await answer("log //a.txt -n 1000", historyOf("a.txt", "first of a", "second of a"));
    await openCard(1, 1);
    act(() => button("Revert selected files").click());
    act(() => button("I am sure").click());
    expect(pending.map((p) => p.what)).toContain("rollback -- //a.txt 1");
    act(() => void document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(dialogTitle()).toBeNull();

    await openCard(2, 2);
    expect(dialogTitle()).toBe("Revision 2");
    await answer("rollback -- //a.txt 1", {});
    expect(dialogTitle()).toBe("Revision 2");
  });

  // Where its failure is told: in its dialog while that is open, else as a page-wide notice, which the
  // list's reload (brought by the revision of a file already rolled back) leaves standing.
  it.each([
    { left: false, turned: false, dialog: "Rolling back b.txt failed: b.txt is checked out by @bo. Already rolled back, each as a revision of its own: a.txt.", notices: [] },
    { left: true, turned: false, dialog: null, notices: ["Rolling back b.txt failed: b.txt is checked out by @bo. Already rolled back, each as a revision of its own: a.txt."] },
    { left: true, turned: true, dialog: null, notices: ["Rolling back b.txt in Game failed: b.txt is checked out by @bo. Already rolled back, each as a revision of its own: a.txt."] },
  ])("that fails after its first file tells it once (dialog left: $left, page turned: $turned)", async ({ left, turned, dialog, notices }) => {
    await answer("log //a.txt -n 1000", historyOf("a.txt", "first of a"));
    act(() => mounted.host.querySelector<HTMLElement>('.graph-card[data-version="1"]')!.click());
    await answer("GET /api/projects/p1/revisions/1", { ...details(1), changes: [{ seq: 1, path: "a.txt", op: "edit" }, { seq: 2, path: "b.txt", op: "edit" }] });
    const row = [...document.querySelectorAll<HTMLElement>(".revision-file-row")].find((r) => r.textContent?.includes("b.txt"))!;
    act(() => void row.dispatchEvent(new MouseEvent("click", { bubbles: true, ctrlKey: true })));
    act(() => button("Revert selected files").click());
    act(() => button("I am sure").click());
    if (left) act(() => void document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    await answer("rollback -- //a.txt 1", {});
    // The same panel, shown on.
    const rerender = () => act(() => mounted.root.render(<FooterSlot.Provider value={mounted.slot}><HistoryPanel /></FooterSlot.Provider>));
    if (turned) daemon.current = { current: "/v", workspaces: [...ONE_PROJECT.workspaces, { root: "/v", projectId: "p2", project: "Tools" }] };
    rerender();
    await fail("rollback -- //b.txt 1", { message: "b.txt is checked out by @bo." });
    // a.txt's new revision reloads the list.
    view.current = { ...view.current, submits: view.current.submits + 1 };
    rerender();
    expect(document.querySelector(".app-modal-footer .nrv-hint")?.textContent ?? null).toBe(dialog);
    expect(document.querySelector(".history-error")).toBeNull();
    expect(visibleNotices().map((n) => [n.level, n.text, n.dismissable])).toEqual(notices.map((text) => ["error", text, true]));
  });
});

describe("the list after the workspace's project changes", () => {
  const listView = (): HistoryViewState => ({ ...graphOf("a.txt"), historyView: "list", graphPath: null });
  const shownRevisions = () => [...mounted.host.querySelectorAll(".history-table tbody tr:not(.history-row--status)")].map((r) => r.querySelector("td")?.textContent);
  const log = (...numbers: number[]) => ({ revisions: numbers.map((n) => ({ number: n, author: "@ana", at: "", description: `p1 change ${n}` })) });

  it.each([
    { case: "another project's workspace", then: { current: "/v", workspaces: [...ONE_PROJECT.workspaces, { root: "/v", projectId: "p2" }] } },
    { case: "no current workspace", then: { current: null, workspaces: [] } },
  ])("shows none of the former project's revisions once the page turns to $case", async ({ then }) => {
    view.current = listView();
    act(() => mounted.root.render(<HistoryPanel />));
    await answer("GET /api/projects/p1/log?limit=50", log(3, 2, 1));
    expect(shownRevisions()).toEqual(["3", "2", "1"]);
    daemon.current = then;
    act(() => mounted.root.render(<HistoryPanel />));
    // A row left over would open the revision of that number in the project shown now.
    expect(shownRevisions()).toEqual([]);
  });
});

describe("details that fail to load in graph view", () => {
  it("shows the failure beside the graph", async () => {
    await answer("log //a.txt -n 1000", historyOf("a.txt", "first of a"));
    act(() => mounted.host.querySelector<HTMLElement>('.graph-card[data-version="1"]')!.click());
    const request = pending.find((p) => p.what === "GET /api/projects/p1/revisions/1")!;
    pending.splice(pending.indexOf(request), 1);
    await act(async () => request.fail({ message: "Revision 1 could not be read." }));
    expect(mounted.host.textContent).toContain("Revision 1 could not be read.");
  });
});

describe("a revision's changes read page by page", () => {
  it("stops at a page that holds no changes even when it says more follow", async () => {
    await answer("log //a.txt -n 1000", historyOf("a.txt", "first of a"));
    act(() => mounted.host.querySelector<HTMLElement>('.graph-card[data-version="1"]')!.click());
    const head = { number: 1, author: "@ana", at: "", description: "" };
    await answer("GET /api/projects/p1/revisions/1", { ...head, changes: [{ seq: 1, path: "a.txt", op: "add" }], more: true });
    await answer("GET /api/projects/p1/revisions/1?after=1", { ...head, changes: [], more: true });
    expect(pending.map((p) => p.what)).toEqual([]);
    expect(document.querySelector(".app-modal-title")?.textContent).toBe("Revision 1");
    expect([...document.querySelectorAll(".revision-file-path")].map((p) => p.textContent)).toEqual(["a.txt"]);
  });
});

describe("another card opened behind an open revision's dialog", () => {
  // The dialog does not hold the keyboard: the focus stays on the card that opened it, and Tab and Enter
  // there open the next card's revision.
  it("shows the new revision with its own selection, not the one made in the former", async () => {
    await answer("log //a.txt -n 1000", historyOf("a.txt", "first of a", "second of a"));
    const details = (revision: number) => ({
      number: revision,
      author: "@ana",
      at: "",
      description: "",
      changes: ["a.txt", "b.txt"].map((path, i) => ({ seq: i + 1, path, op: "edit" })),
      more: false,
    });
    const card = (version: number) => mounted.host.querySelector<HTMLElement>(`.graph-card[data-version="${version}"]`)!;
    const selected = () => [...document.querySelectorAll(".revision-file-row--selected .revision-file-path")].map((p) => p.textContent);
    act(() => card(1).click());
    await answer("GET /api/projects/p1/revisions/1", details(1));
    const b = [...document.querySelectorAll<HTMLElement>(".revision-file-row")].find((r) => r.textContent?.includes("b.txt"))!;
    act(() => void b.dispatchEvent(new MouseEvent("click", { bubbles: true, ctrlKey: true })));
    expect(selected()).toEqual(["a.txt", "b.txt"]);
    act(() => void card(2).dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    await answer("GET /api/projects/p1/revisions/2", details(2));
    expect(document.querySelector(".app-modal-title")?.textContent).toBe("Revision 2");
    expect(selected()).toEqual(["a.txt"]);
  });
});

describe("the repository panel's view of the workspace left", () => {
  // On a page without the repository panel (or with it closed) its last tree, selection and the graph's
  // file stay in its view store when the page turns to another workspace: they name files of the one left.
  const OTHER: Daemon = { current: "/v", workspaces: [...ONE_PROJECT.workspaces, { root: "/v", projectId: "p2" }] };
  const treeOfW = [{ id: "/w/", type: "folder", isRoot: true, children: [{ id: "/w/a.txt", type: "file" }] }];
  const ofW = (patch: Partial<HistoryViewState>): HistoryViewState => ({ ...graphOf("a.txt"), tree: treeOfW, rootId: "/w/", ...patch });

  // What is asked in the workspace left, and then in the one turned to, with what the panel shows there.
  it.each([
    {
      case: "a file selected there",
      before: ofW({ historyView: "list", graphPath: null, selectedIds: ["/w/a.txt"] }),
      first: "log //a.txt -n 200",
      then: ["GET /api/projects/p2/log?limit=50"],
      shown: "Loading history…",
    },
    { case: "its graph's file", before: ofW({ graphPath: "a.txt" }), first: "log //a.txt -n 1000", then: [], shown: "Select a file to see its revision graph." },
    {
      case: "its anchor file",
      before: ofW({ graphPath: null, anchorId: "/w/a.txt" }),
      first: "log //a.txt -n 1000",
      then: [],
      shown: "Select a file to see its revision graph.",
    },
  ])("shows nothing of $case in the workspace turned to", ({ before, first, then, shown }) => {
    act(() => mounted.root.render(<></>));
    pending.length = 0;
    view.current = before;
    act(() => mounted.root.render(<HistoryPanel />));
    expect(pending.map((p) => [p.what, p.cwd])).toEqual([[first, "/w"]]);
    pending.length = 0;
    daemon.current = OTHER;
    act(() => mounted.root.render(<HistoryPanel />));
    expect(pending.map((p) => p.what)).toEqual(then);
    expect(mounted.host.textContent).toContain(shown);
  });
});

describe("a failure already shown as a page-wide notice", () => {
  // A lost connection is told by its banner; the panel's own error bar would say it twice.
  const listView = (): HistoryViewState => ({ ...graphOf("a.txt"), historyView: "list", graphPath: null });
  const page = { revisions: Array.from({ length: 50 }, (_, i) => ({ number: 50 - i, author: "@ana", at: "", description: "" })) };
  const fail = async (what: string, reason: unknown) => {
    const request = pending.find((p) => p.what === what)!;
    pending.splice(pending.indexOf(request), 1);
    await act(async () => request.fail(reason));
  };

  it.each([
    {
      case: "an older page",
      start: () => act(() => [...mounted.host.querySelectorAll("button")].find((b) => b.textContent === "Load older revisions")!.click()),
      what: "GET /api/projects/p1/log?limit=50&before=1",
    },
    {
      case: "a revision's details",
      start: () => act(() => void mounted.host.querySelector("tbody tr")!.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }))),
      what: "GET /api/projects/p1/revisions/50",
    },
  ])("reading $case shows only the notice, and the panel's own failures still show", async ({ start, what }) => {
    view.current = listView();
    act(() => mounted.root.render(<HistoryPanel />));
    await answer("GET /api/projects/p1/log?limit=50", page);
    start();
    await fail(what, { message: "The server can't be reached.", general: true });
    expect(mounted.host.querySelector(".history-error")).toBeNull();
    start();
    await fail(what, { message: "Not found." });
    expect(mounted.host.querySelector(".history-error")?.textContent).toContain("Not found.");
  });
});
