import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { mountWithFooter, unmount, type Mounted } from "../testing/mount";
import { typeInto } from "../testing/typeInto";
import { allNotices, clearNotice, visibleNotices } from "../service/notices";

// Every server read and command line waits until the test answers it, so answers can come in any order.
const { pending, answer, api, command, held } = await vi.hoisted(async () => (await import("../testing/heldAnswers")).heldAnswers());
// A backup's job waits for the test too, named "job POST /api/admin/backups".
api.job = ((method: string, path: string, body?: unknown) => held(`job ${method} ${path}`, { body })) as typeof api.job;

vi.mock("../service/useApi", () => ({ useApi: () => api, useCommand: () => command }));
vi.mock("../state/SessionProvider", () => ({ useSession: () => ({ api: () => new Promise(() => {}) }) }));
vi.mock("../state/LimitsProvider", () => ({
  useLimits: () => ({ limits: null, refreshLimits: () => {}, openHostingPanel: () => {} }),
  limitRefusal: () => null,
}));

const { ProjectsAdminPanel } = await import("./ProjectsAdminPanel");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let mounted: Mounted;
let host: HTMLDivElement;
let slot: HTMLDivElement;

const sent = () => pending.map((p) => p.what);
const projectsAnswer = (...names: string[]) => ({ projects: names.map((name) => ({ id: name.toLowerCase(), name })) });
const shownProjects = () => [...host.querySelectorAll(".admin-box-name")].map((e) => e.textContent);

function type(text: string) {
  const field = host.querySelector<HTMLInputElement>('[aria-label="New project name"]')!;
  typeInto(field, text);
}
const createButton = () => [...host.querySelectorAll("button")].find((b) => b.textContent?.includes("Create Project"))!;

beforeEach(() => {
  pending.length = 0;
  ({ host, slot } = mounted = mountWithFooter(<ProjectsAdminPanel onChanged={() => {}} />));
});

afterEach(() => {
  if (mounted.host.isConnected) unmount(mounted);
  for (const n of allNotices()) clearNotice(n.key);
});

describe("creating a project", () => {
  it("a second press while the first creation runs sends nothing more", async () => {
    await answer("GET /api/admin/projects", projectsAnswer("Game"));
    await answer("GET /api/admin/users", { users: [] });
    type("Tools");
    act(() => createButton().click());
    act(() => createButton().click());
    expect(sent().filter((w) => w.startsWith("addproject"))).toEqual(["addproject -- Tools"]);
    await answer("addproject -- Tools", {});
    expect(host.querySelector(".bl-err")).toBeNull();
  });

  it("a name typed while the creation runs stays in the field", async () => {
    await answer("GET /api/admin/projects", projectsAnswer("Game"));
    await answer("GET /api/admin/users", { users: [] });
    type("Tools");
    act(() => createButton().click());
    type("Art");
    await answer("addproject -- Tools", {});
    expect(host.querySelector<HTMLInputElement>('[aria-label="New project name"]')!.value).toBe("Art");
  });

  it("the list read after the creation is kept when an older read answers after it", async () => {
    type("Tools");
    act(() => createButton().click());
    await answer("addproject -- Tools", {});
    // The read of the opening answers only after the read that followed the creation.
    await answer("GET /api/admin/projects", projectsAnswer("Game", "Tools"), "last");
    await answer("GET /api/admin/users", { users: [] }, "last");
    expect(shownProjects()).toEqual(["Game", "Tools"]);
    await answer("GET /api/admin/projects", projectsAnswer("Game"));
    await answer("GET /api/admin/users", { users: [] });
    expect(shownProjects()).toEqual(["Game", "Tools"]);
  });
});

describe("deleting a project", () => {
  it("a second press of Delete for Good while the deletion runs sends nothing more", async () => {
    await answer("GET /api/admin/projects", projectsAnswer("Game"));
    await answer("GET /api/admin/users", { users: [] });
    const button = (text: string) => [...host.querySelectorAll("button")].find((b) => b.textContent?.includes(text))!;
    act(() => button("Delete Project…").click());
    const field = host.querySelector<HTMLInputElement>('[aria-label="Type the project name"]')!;
    typeInto(field, "Game");
    act(() => button("Delete for Good").click());
    act(() => button("Delete for Good").click());
    expect(sent().filter((w) => w.startsWith("delproject"))).toEqual(["delproject -f -- Game"]);
  });
});

describe("reading the projects", () => {
  it("a failed read's error goes away when a refresh reads the projects", async () => {
    const [p] = pending.splice(
      pending.findIndex((x) => x.what === "GET /api/admin/projects"),
      1,
    );
    await act(async () => p.fail({ message: "The server is restarting.", code: "unavailable" }));
    await answer("GET /api/admin/users", { users: [] });
    expect(host.querySelector(".bl-err--block")?.textContent).toBe("The server is restarting.");
    act(() => slot.querySelector("button")!.click());
    await answer("GET /api/admin/projects", projectsAnswer("Game"));
    await answer("GET /api/admin/users", { users: [] });
    expect(shownProjects()).toEqual(["Game"]);
    expect(host.querySelector(".bl-err--block")).toBeNull();
  });
});

describe("changing the members", () => {
  const people = { users: [{ handle: "@ann", displayName: "Ann" }, { handle: "@bo", displayName: "Bo" }] };
  const person = (name: string) => [...host.querySelectorAll<HTMLButtonElement>(".admin-mi")].find((b) => b.firstElementChild?.textContent === name)!;
  const members = "GET /api/admin/projects/game/members";

  it("a read that answers while another person's change runs leaves that person flipped", async () => {
    await answer("GET /api/admin/projects", projectsAnswer("Game"));
    await answer("GET /api/admin/users", people);
    await answer(members, { members: [] });
    act(() => person("Ann").click());
    await answer("assignmember -- @ann Game", {});
    // The read after Ann's change is on its way when Bo is pressed, and answers before Bo's change.
    act(() => person("Bo").click());
    await answer(members, { members: ["@ann"] });
    expect(person("Bo").className).toContain("admin-mi--on");
    expect(person("Ann").className).toContain("admin-mi--on");
    await answer("assignmember -- @bo Game", {});
    await answer(members, { members: ["@ann", "@bo"] });
    expect(person("Bo").className).toContain("admin-mi--on");
  });

  it("a Refresh reads the open project's members again", async () => {
    await answer("GET /api/admin/projects", projectsAnswer("Game"));
    await answer("GET /api/admin/users", people);
    await answer(members, { members: [] });
    // Ann is added by someone else; Refresh shows her as a member.
    act(() => slot.querySelector("button")!.click());
    await answer("GET /api/admin/projects", projectsAnswer("Game"));
    await answer("GET /api/admin/users", people);
    await answer(members, { members: ["@ann"] });
    expect(person("Ann").className).toContain("admin-mi--on");
  });

  it("a failed read of the members is cleared by the Refresh that reads them", async () => {
    await answer("GET /api/admin/projects", projectsAnswer("Game"));
    await answer("GET /api/admin/users", people);
    const [p] = pending.splice(
      pending.findIndex((x) => x.what === members),
      1,
    );
    await act(async () => p.fail({ message: "The server answered 503." }));
    expect(host.querySelector(".admin-mlist + .bl-err")?.textContent).toBe("The server answered 503.");
    act(() => slot.querySelector("button")!.click());
    await answer("GET /api/admin/projects", projectsAnswer("Game"));
    await answer("GET /api/admin/users", people);
    await answer(members, { members: ["@ann"] });
    expect(person("Ann").className).toContain("admin-mi--on");
    expect(host.querySelector(".admin-mlist + .bl-err")).toBeNull();
  });

  it("a refused change still returns the button to the server's truth", async () => {
    await answer("GET /api/admin/projects", projectsAnswer("Game"));
    await answer("GET /api/admin/users", people);
    await answer(members, { members: [] });
    act(() => person("Bo").click());
    expect(person("Bo").className).toContain("admin-mi--on");
    const [p] = pending.splice(
      pending.findIndex((x) => x.what === "assignmember -- @bo Game"),
      1,
    );
    await act(async () => p.fail({ message: "@bo can't join Game." }));
    await answer(members, { members: [] });
    expect(person("Bo").className).not.toContain("admin-mi--on");
    expect(host.querySelector(".admin-mlist + .bl-err")?.textContent).toBe("@bo can't join Game.");
  });
});

describe("a change that fails once it is no longer shown", () => {
  const people = { users: [{ handle: "@ann", displayName: "Ann" }] };
  const button = (text: string) => [...host.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent?.includes(text))!;
  const take = (what: string) => pending.splice(pending.findIndex((p) => p.what === what), 1)[0];
  const leavePanel = () => unmount(mounted);
  const foldBox = () => act(() => host.querySelector<HTMLButtonElement>(".admin-box-head")!.click());
  const deleteGame = () => {
    act(() => button("Delete Project…").click());
    typeInto(host.querySelector<HTMLInputElement>('[aria-label="Type the project name"]')!, "Game");
    act(() => button("Delete for Good").click());
  };
  // The panel left (another category chosen) or the box folded while the change runs.
  it.each([
    {
      name: "a creation after the panel was left",
      change: () => {
        type("Tools");
        act(() => createButton().click());
      },
      what: "addproject -- Tools",
      leave: leavePanel,
      told: "Creating Tools failed: That name is taken.",
    },
    {
      name: "a deletion after the panel was left",
      change: deleteGame,
      what: "delproject -f -- Game",
      leave: leavePanel,
      told: "Deleting Game failed: That name is taken.",
    },
    {
      name: "a deletion after the box was folded",
      change: deleteGame,
      what: "delproject -f -- Game",
      leave: foldBox,
      told: "Deleting Game failed: That name is taken.",
    },
    {
      name: "a backup after the panel was left",
      change: () => act(() => button("Back Up Now").click()),
      what: "job POST /api/admin/backups",
      leave: leavePanel,
      told: "Backing up Game failed: That name is taken.",
    },
    {
      name: "a backup after the box was folded",
      change: () => act(() => button("Back Up Now").click()),
      what: "job POST /api/admin/backups",
      leave: foldBox,
      told: "Backing up Game failed: That name is taken.",
    },
    {
      name: "a member change after the box was folded",
      change: () => act(() => host.querySelector<HTMLButtonElement>(".admin-mi")!.click()),
      what: "assignmember -- @ann Game",
      leave: foldBox,
      told: "Adding Ann to Game failed: That name is taken.",
    },
  ])("is told once as a notice: $name", async ({ change, what, leave, told }) => {
    await answer("GET /api/admin/projects", projectsAnswer("Game"));
    await answer("GET /api/admin/users", people);
    await answer("GET /api/admin/projects/game/members", { members: [] });
    change();
    const sent = take(what);
    leave();
    await act(async () => sent.fail({ message: "That name is taken." }));
    expect(visibleNotices().map((n) => [n.level, n.text, n.dismissable])).toEqual([["error", told, true]]);
  });

  it("is shown in the panel, not as a notice, while the panel is open", async () => {
    await answer("GET /api/admin/projects", projectsAnswer("Game"));
    await answer("GET /api/admin/users", people);
    type("Tools");
    act(() => createButton().click());
    await act(async () => take("addproject -- Tools").fail({ message: "That name is taken." }));
    expect(host.querySelector(".bl-err--block")?.textContent).toBe("That name is taken.");
    expect(visibleNotices()).toEqual([]);
  });
});
