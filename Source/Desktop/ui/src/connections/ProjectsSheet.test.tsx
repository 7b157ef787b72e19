import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { allNotices, clearNotice, visibleNotices } from "../service/notices";
import { setSessionServer } from "../service/sessionServer";
import { typeInto } from "../testing/typeInto";

// Every command line waits until the test answers it, so answers can come in any order.
const { pending, answer, command } = await vi.hoisted(async () => (await import("../testing/heldAnswers")).heldAnswers());

// The command lines of each server carry its origin, as the session's own do.
const session = vi.hoisted(() => ({ value: { server: "https://studio:7443", serverName: "Studio" as string | null } }));
const commandOf = vi.hoisted(() => {
  const made = new Map<string, (argv: string[], options?: { cwd?: string; env?: Record<string, string> }) => Promise<unknown>>();
  return (server: string) => {
    if (!made.has(server)) {
      made.set(server, (argv, options) => command(argv, { ...options, env: { ...options?.env, NORVANE_SERVER: server } }));
    }
    return made.get(server)!;
  };
});
vi.mock("../service/useApi", () => ({ useCommand: () => commandOf(session.value.server) }));
vi.mock("../service/daemon", () => ({ daemonOp: () => new Promise(() => {}) }));
// The folder chooser picks "/work/new"; the workspaces chosen are noted.
const chosen = vi.hoisted(() => [] as (string | null)[]);
vi.mock("../shell/shell", () => ({ shell: () => ({ open: async () => "/work/new" }) }));
vi.mock("../state/DaemonProvider", () => ({
  useDaemon: () => ({ workspaces: [], current: null, reload: async () => null, setCurrent: (root: string | null) => chosen.push(root) }),
}));
vi.mock("../state/SessionProvider", () => ({ useSession: () => session.value }));

const { ProjectsSheet } = await import("./ProjectsSheet");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
const projectsAnswer = (...names: string[]) => ({ projects: names.map((name) => ({ id: name.toLowerCase(), name, memberCount: 1, headRevision: 1 })) });
const shownProjects = () => [...document.querySelectorAll(".project-row-name")].map((e) => e.textContent);

beforeEach(() => {
  pending.length = 0;
  chosen.length = 0;
  session.value = { server: "https://studio:7443", serverName: "Studio" };
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  act(() => root.render(<ProjectsSheet onClose={() => {}} />));
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  setSessionServer(undefined);
  for (const n of allNotices()) clearNotice(n.key);
});

describe("the project list", () => {
  it("a project just joined stays listed when a refresh begun before the join answers after the read that followed it", async () => {
    await answer("projects", projectsAnswer("Game"));
    // Coming back to the window reads the list quietly; the join is pressed before that read answers.
    act(() => void window.dispatchEvent(new Event("focus")));
    const field = document.querySelector<HTMLInputElement>('[aria-label="Project join code"]')!;
    typeInto(field, "ABCD1234");
    act(() => [...document.querySelectorAll("button")].find((b) => b.textContent === "Join")!.click());
    await answer("join -- ABCD1234", {});
    await answer("projects", projectsAnswer("Game", "Tools"), "last");
    expect(shownProjects()).toEqual(["Game", "Tools"]);
    await answer("projects", projectsAnswer("Game"));
    expect(shownProjects()).toEqual(["Game", "Tools"]);
  });

  it("a code typed while a join runs stays in the field when that join answers; the code joined goes", async () => {
    await answer("projects", projectsAnswer("Game"));
    const field = document.querySelector<HTMLInputElement>('[aria-label="Project join code"]')!;
    const joinButton = () => [...document.querySelectorAll("button")].find((b) => b.textContent === "Join")!;
    typeInto(field, "ABCD1234");
    act(() => joinButton().click());
    typeInto(field, "EFGH5678");
    await answer("join -- ABCD1234", {});
    expect(field.value).toBe("EFGH5678");
    await answer("projects", projectsAnswer("Game", "Tools"));
    act(() => joinButton().click());
    await answer("join -- EFGH5678", {});
    expect(field.value).toBe("");
  });

  it("a failed read's message goes away when reading the list again works, while a join's failure stays", async () => {
    const [first] = pending.splice(0, 1);
    await act(async () => first.fail({ message: "The service is busy." }));
    expect(document.querySelector(".project-join-error")?.textContent).toBe("The service is busy.");
    act(() => void window.dispatchEvent(new Event("focus")));
    await answer("projects", projectsAnswer("Game"));
    expect(shownProjects()).toEqual(["Game"]);
    expect(document.querySelector(".project-join-error")).toBeNull();

    const field = document.querySelector<HTMLInputElement>('[aria-label="Project join code"]')!;
    typeInto(field, "WRONG");
    act(() => [...document.querySelectorAll("button")].find((b) => b.textContent === "Join")!.click());
    const [join] = pending.splice(0, 1);
    await act(async () => join.fail({ message: "That invite code isn't valid." }));
    act(() => void window.dispatchEvent(new Event("focus")));
    await answer("projects", projectsAnswer("Game"));
    expect(document.querySelector(".project-join-error")?.textContent).toBe("That invite code isn't valid.");
  });
});

describe("the empty list's advice", () => {
  const advice = () => document.querySelector(".project-list-empty")?.textContent ?? null;
  const noProjects = "You haven't been added to any projects. Ask an admin for an invite code.";

  it("is not given while the list is read, nor when reading it failed; an empty answer gives it", async () => {
    expect(advice()).toBeNull();
    const [first] = pending.splice(0, 1);
    await act(async () => first.fail({ message: "can't reach https://studio:7443: connection refused" }));
    expect(document.querySelector(".project-join-error")?.textContent).toBe("can't reach https://studio:7443: connection refused");
    expect(advice()).toBeNull();
    act(() => void window.dispatchEvent(new Event("focus")));
    await answer("projects", {});
    expect(advice()).toBe(noProjects);
  });
});

describe("linking a project", () => {
  const linkGame = async () => {
    await answer("projects", projectsAnswer("Game"));
    await act(async () => [...document.querySelectorAll("button")].find((b) => b.textContent === "Link Workspace")!.click());
  };

  it("chooses the linked folder as the current workspace", async () => {
    await linkGame();
    await answer("link -- Game /work/new", { root: "/work/new" });
    expect(chosen).toEqual(["/work/new"]);
  });

  it("a link that answers after the sheet was closed leaves the workspace chosen meanwhile", async () => {
    await linkGame();
    act(() => root.unmount());
    root = createRoot(host);
    await answer("link -- Game /work/new", { root: "/work/new" });
    expect(chosen).toEqual([]);
  });
});

describe("a join or link that fails after the sheet was closed", () => {
  const join = async () => {
    await answer("projects", projectsAnswer("Game"));
    typeInto(document.querySelector<HTMLInputElement>('[aria-label="Project join code"]')!, "WRONG");
    act(() => [...document.querySelectorAll("button")].find((b) => b.textContent === "Join")!.click());
    return "join -- WRONG";
  };
  const link = async () => {
    await answer("projects", projectsAnswer("Game"));
    await act(async () => [...document.querySelectorAll("button")].find((b) => b.textContent === "Link Workspace")!.click());
    return "link -- Game /work/new";
  };
  // Only the page's notices are left to tell it, unless they already do; after a turn to another server they name its host.
  it.each([
    { name: "a join", start: join, failure: { message: "That code has expired." }, turn: false, told: ["Joining the project failed: That code has expired."] },
    { name: "a link", start: link, failure: { message: "That folder is not empty." }, turn: false, told: ["Linking Game failed: That folder is not empty."] },
    { name: "a join already told page-wide", start: join, failure: { message: "The server can't be reached.", general: true }, turn: false, told: [] },
    { name: "a join after a turn to another server", start: join, failure: { message: "That code has expired." }, turn: true, told: ["Joining the project on studio:7443 failed: That code has expired."] },
  ])("$name is told once", async ({ start, failure, turn, told }) => {
    setSessionServer("https://studio:7443");
    const sent = await start();
    act(() => root.unmount());
    root = createRoot(host);
    if (turn) setSessionServer("https://other:7443");
    const [running] = pending.splice(pending.findIndex((p) => p.what === sent), 1);
    await act(async () => running.fail(failure));
    expect(visibleNotices().map((n) => [n.level, n.text, n.dismissable])).toEqual(told.map((text) => ["error", text, true]));
  });
});

describe("turning to another server while the sheet is open", () => {
  it("shows none of the former server's projects, so none is linked or opened on the new one", async () => {
    await answer("projects", projectsAnswer("Game"));
    expect(shownProjects()).toEqual(["Game"]);
    session.value = { server: "https://other:7443", serverName: null };
    act(() => root.render(<ProjectsSheet onClose={() => {}} />));
    expect(shownProjects()).toEqual([]);
    const [read] = pending.splice(pending.findIndex((p) => p.what === "projects"), 1);
    expect(read.env?.NORVANE_SERVER).toBe("https://other:7443");
    await act(async () => read.fail({ message: "The service is busy." }));
    expect(shownProjects()).toEqual([]);
    expect(document.querySelector(".project-join-error")?.textContent).toBe("The service is busy.");
  });
});
