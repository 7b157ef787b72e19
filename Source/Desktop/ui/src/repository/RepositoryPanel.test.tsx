import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// The service as the panel meets it: the workspace's tree, and the listings of its ignored folders.
const service = vi.hoisted(() => ({
  tree: {} as Record<string, unknown>,
  listings: {} as Record<string, { files: { path: string; size: number }[]; folders: string[] }>,
  ops: [] as { op: string; path?: string }[],
  current: "/ws",
  // The name of the project linked at /art, which a rename on the server changes.
  artProject: "Art",
  // Command lines as run, with their folder; `refuse` answers each like a refusal that asks for -f.
  commands: [] as { argv: string[]; cwd?: string }[],
  refuse: null as null | ((argv: string[]) => unknown),
  // When set, listings wait here for the test to answer them.
  heldLists: null as null | ((answer: unknown) => void)[],
  // When set, listings wait here for the test to refuse them.
  heldListRefusals: null as null | ((refusal: unknown) => void)[],
  // When set, command lines wait here for the test to answer them.
  heldCommands: null as null | ((answer: unknown) => void)[],
  // When set, command lines wait here for the test to refuse them.
  heldRefusals: null as null | ((refusal: unknown) => void)[],
  transfers: [] as import("../state/transfers").TransferRecord[],
  // The preferences of the server the page is turned to, and what a submit preview lists.
  prefs: {} as Record<string, unknown>,
  preview: [] as { path: string; change: string }[],
  // When set, imports wait here for the test to answer them.
  heldImports: null as null | ((answer: unknown) => void)[],
}));

vi.mock("../service/daemon", () => ({
  daemonOp: async (op: { op: string; path?: string }) => {
    service.ops.push(op);
    if (op.op === "tree") return service.tree;
    if (op.op === "submitPreview") return { files: service.preview };
    if (op.op === "import" && service.heldImports) {
      const held = service.heldImports;
      return new Promise((resolve) => held.push(resolve));
    }
    if (op.op === "list") {
      const held = service.heldLists;
      if (held) return new Promise((resolve) => held.push(resolve));
      const refusals = service.heldListRefusals;
      if (refusals) return new Promise((_, reject) => refusals.push(reject));
      return service.listings[op.path ?? ""];
    }
    return {};
  },
}));
vi.mock("../service/daemonEvents", () => ({ onDaemonEvent: () => () => {} }));
vi.mock("../service/useApi", () => ({
  useCommand: () => async (argv: string[], options?: { cwd?: string }) => {
    service.commands.push({ argv, cwd: options?.cwd });
    const refusal = service.refuse?.(argv);
    if (refusal) throw refusal;
    const held = service.heldCommands;
    if (held) return new Promise((resolve) => held.push(resolve));
    const refusals = service.heldRefusals;
    if (refusals) return new Promise((_, reject) => refusals.push(reject));
    return {};
  },
  useApi: () => ({}),
}));
vi.mock("../state/DaemonProvider", () => ({
  useDaemon: () => ({
    connected: true,
    problem: null,
    servers: [],
    workspaces: [
      { root: "/ws", project: "Game", host: "https://north.example", user: "ann" },
      { root: "/other", project: "Tools", host: "https://south.example", user: "ann" },
      { root: "/art", project: service.artProject, host: "https://north.example", user: "ann" },
    ],
    current: service.current,
    setCurrent: () => {},
    turnTo: () => {},
    generation: 1,
    reload: async () => null,
  }),
}));
vi.mock("../state/SessionProvider", () => ({ useSession: () => ({ prefs: service.prefs }) }));
vi.mock("../state/transfers", async (original) => ({
  ...(await original<typeof import("../state/transfers")>()),
  useTransfers: () => service.transfers,
}));

const { RepositoryPanel } = await import("./RepositoryPanel");
const { allNotices, clearNotice, dismissNotice, visibleNotices } = await import("../service/notices");
const { typeInto } = await import("../testing/typeInto");
const { getRepositoryView, setRepositoryView } = await import("./repositoryView");
const { setShell, shellEvents } = await import("../shell/shell");
const { createFakeShell } = await import("../shell/fakeShell");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

class NoResize {
  observe() {}
  disconnect() {}
}

let host: HTMLDivElement;
let root: Root;

const settle = async () => {
  for (let i = 0; i < 5; i++) await act(async () => void (await new Promise((r) => setTimeout(r, 20))));
};
const names = () => [...host.querySelectorAll(".tree-node .tree-label")].map((el) => el.textContent);
const toggle = async (name: string) => {
  const row = [...host.querySelectorAll(".tree-node")].find((el) => el.querySelector(".tree-label")?.textContent === name)!;
  act(() => row.querySelector<HTMLButtonElement>(".tree-toggle")!.click());
  await settle();
};

beforeEach(() => {
  (globalThis as { ResizeObserver?: unknown }).ResizeObserver ??= NoResize;
  service.ops.length = 0;
  service.commands.length = 0;
  service.current = "/ws";
  service.refuse = null;
  service.heldRefusals = null;
  service.heldLists = null;
  service.heldListRefusals = null;
  service.heldCommands = null;
  service.transfers = [];
  service.prefs = {};
  service.preview = [];
  service.heldImports = null;
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

describe("ignored folders listed on demand", () => {
  const rowNamed = (label: string) => [...host.querySelectorAll(".tree-node")].find((el) => el.querySelector(".tree-label")?.textContent === label)!;
  const menuOn = (row: Element, item: string) => {
    act(() => void row.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: 5, clientY: 5 })));
    act(() => [...document.body.querySelectorAll<HTMLElement>(".context-menu-item")].find((el) => el.textContent?.includes(item))!.click());
  };
  it("a folder open inside an ignored folder keeps its files when the ignored folder is folded and opened again", async () => {
    service.tree = { files: [{ path: "Readme.md", state: "upToDate", local: true, revision: 1, size: 3 }], folders: [], ignoredFolders: ["Intermediate"] };
    service.listings = {
      Intermediate: { files: [{ path: "Intermediate/log.txt", size: 1 }], folders: ["Intermediate/Build"] },
      "Intermediate/Build": { files: [{ path: "Intermediate/Build/a.obj", size: 2 }], folders: [] },
    };
    act(() => root.render(<RepositoryPanel />));
    await settle();
    await toggle("Intermediate");
    await toggle("Build");
    expect(names()).toEqual(["/ws", "Intermediate", "Build", "a.obj", "log.txt", "Readme.md"]);
    await toggle("Intermediate");
    await toggle("Intermediate");
    expect(service.ops.filter((o) => o.op === "list").map((o) => o.path)).toEqual(["Intermediate", "Intermediate/Build", "Intermediate"]);
    expect(names()).toEqual(["/ws", "Intermediate", "Build", "a.obj", "log.txt", "Readme.md"]);
  });

  it("a folder listed twice shows the newer listing, whichever answer comes last", async () => {
    service.tree = { files: [{ path: "Readme.md", state: "upToDate", local: true, revision: 1, size: 3 }], folders: [], ignoredFolders: ["Intermediate"] };
    const held: ((answer: unknown) => void)[] = [];
    service.heldLists = held;
    // A workspace whose folders no earlier case opened.
    service.current = "/other";
    act(() => root.render(<RepositoryPanel />));
    await settle();
    await toggle("Intermediate");
    await toggle("Intermediate");
    await toggle("Intermediate");
    expect(held).toHaveLength(2);
    await act(async () => held[1]({ files: [{ path: "Intermediate/new.txt", size: 1 }], folders: [] }));
    await settle();
    await act(async () => held[0]({ files: [{ path: "Intermediate/old.txt", size: 1 }], folders: [] }));
    await settle();
    expect(names()).toEqual(["/other", "Intermediate", "new.txt", "Readme.md"]);
  });

  it("a new folder in it can't take the name of a file its listing shows", async () => {
    service.tree = { files: [{ path: "Readme.md", state: "upToDate", local: true, revision: 1, size: 3 }], folders: [], ignoredFolders: ["Saved"] };
    service.listings = { Saved: { files: [{ path: "Saved/Crash", size: 1 }], folders: [] } };
    act(() => root.render(<RepositoryPanel />));
    await settle();
    await toggle("Saved");
    expect(names()).toEqual(["/ws", "Readme.md", "Saved", "Crash"]);
    menuOn(rowNamed("Saved"), "New Folder");
    await settle();
    expect(document.body.textContent).toContain("In Saved");
    typeInto(document.body.querySelector<HTMLInputElement>(".nrv-prompt-input")!, "Crash");
    expect(document.body.querySelector(".nrv-prompt-error")?.textContent).toBe('An item named "Crash" already exists here.');
    const create = [...document.body.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === "Create")!;
    expect(create.disabled).toBe(true);
  });

  it("a move onto a file its listing shows is refused as taken", async () => {
    service.tree = { files: [{ path: "hero.png", state: "upToDate", local: true, revision: 1, size: 3 }], folders: [], ignoredFolders: ["Cache"] };
    service.listings = { Cache: { files: [{ path: "Cache/hero.png", size: 1 }], folders: [] } };
    act(() => root.render(<RepositoryPanel />));
    await settle();
    await toggle("Cache");
    menuOn(host.querySelector('[data-node-id="/ws/hero.png"]')!, "Move or Rename");
    await settle();
    expect(document.body.querySelector<HTMLInputElement>(".move-rename-form input")!.value).toBe("hero.png");
    typeInto(document.body.querySelector<HTMLInputElement>(".move-rename-form input")!, "Cache/hero.png");
    expect(document.body.querySelector(".move-rename-form .name-prompt-error")?.textContent).toBe("Something is already at that path.");
  });

  // The listing of a folder, opened while it was ignored, named a file Crash and a folder Logs in it; the
  // rules then change so the folder is tracked, and neither is on disk any more. Each case opens a folder
  // of its own: the panel remembers which folders were open.
  it.each([
    { name: "a new folder named as a file", act: "new", name_: "Crash", folder: "Saved" },
    { name: "a new folder named as a folder", act: "new", name_: "Logs", folder: "Scratch" },
    { name: "a move onto a file", act: "move", name_: "Crash", folder: "Tmp" },
    { name: "a move onto a folder", act: "move", name_: "Logs", folder: "Temp" },
  ])("once it is no longer ignored, its old listing takes no names: $name", async ({ act: what, name_, folder }) => {
    service.tree = {
      files: [{ path: "Readme.md", state: "modified", local: true, revision: 1, size: 3, detail: { modified: true } }],
      folders: [],
      ignoredFolders: [folder],
    };
    service.listings = { [folder]: { files: [{ path: `${folder}/Crash`, size: 1 }], folders: [`${folder}/Logs`] } };
    act(() => root.render(<RepositoryPanel />));
    await settle();
    await toggle(folder);
    expect(names()).toEqual(["/ws", "Readme.md", folder, "Crash", "Logs"]);

    service.tree = {
      files: [
        { path: "Readme.md", state: "modified", local: true, revision: 1, size: 3, detail: { modified: true } },
        { path: `${folder}/keep.txt`, state: "upToDate", local: true, revision: 1, size: 3 },
      ],
      folders: [folder],
      ignoredFolders: [],
    };
    // A command reads the tree again.
    act(() => host.querySelector<HTMLElement>('[data-node-id="/ws/Readme.md"]')!.click());
    act(() => [...host.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === "Checkout")!.click());
    await settle();
    expect(names()).toEqual(["/ws", "Readme.md", folder, "keep.txt"]);

    if (what === "new") {
      menuOn(rowNamed(folder), "New Folder");
      await settle();
      typeInto(document.body.querySelector<HTMLInputElement>(".nrv-prompt-input")!, name_);
      expect(document.body.querySelector(".nrv-prompt-error")?.textContent?.trim() ?? "").toBe("");
      expect([...document.body.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === "Create")!.disabled).toBe(false);
    } else {
      menuOn(rowNamed("Readme.md"), "Move or Rename");
      await settle();
      typeInto(document.body.querySelector<HTMLInputElement>(".move-rename-form input")!, `${folder}/${name_}`);
      expect(document.body.querySelector(".move-rename-form .name-prompt-error")?.textContent?.trim() ?? "").toBe("");
    }
  });

  it("Expand All lists the ignored folders it opens", async () => {
    service.tree = { files: [{ path: "Readme.md", state: "upToDate", local: true, revision: 1, size: 3 }], folders: [], ignoredFolders: ["DerivedData"] };
    service.listings = { DerivedData: { files: [{ path: "DerivedData/cache.bin", size: 1 }], folders: [] } };
    service.current = "/art";
    act(() => root.render(<RepositoryPanel />));
    await settle();
    expect(names()).toEqual(["/art", "DerivedData", "Readme.md"]);
    act(() => void host.querySelector(".file-tree-container")!.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: 5, clientY: 5 })));
    act(() => [...document.body.querySelectorAll<HTMLElement>(".context-menu-item")].find((el) => el.textContent === "Expand All")!.click());
    await settle();
    expect(service.ops.filter((o) => o.op === "list").map((o) => o.path)).toEqual(["DerivedData"]);
    expect(names()).toEqual(["/art", "DerivedData", "cache.bin", "Readme.md"]);
  });

  // Each case opens a folder of its own: the panel remembers which folders were open.
  it.each([
    {
      name: "its workspace is shown again",
      folder: "Logs",
      away: async () => {
        service.current = "/other";
        act(() => root.render(<RepositoryPanel />));
        await settle();
        service.current = "/ws";
        act(() => root.render(<RepositoryPanel />));
      },
    },
    {
      name: "the panel is shown again",
      folder: "Backup",
      away: async () => {
        act(() => root.unmount());
        root = createRoot(host);
        act(() => root.render(<RepositoryPanel />));
      },
    },
  ])("an ignored folder left open shows its files again when $name", async ({ folder, away }) => {
    service.tree = { files: [{ path: "Readme.md", state: "upToDate", local: true, revision: 1, size: 3 }], folders: [], ignoredFolders: [folder] };
    service.listings = { [folder]: { files: [{ path: `${folder}/run.log`, size: 1 }], folders: [] } };
    act(() => root.render(<RepositoryPanel />));
    await settle();
    await toggle(folder);
    expect(names()).toEqual(["/ws", folder, "run.log", "Readme.md"]);

    await away();
    await settle();
    expect(names()).toEqual(["/ws", folder, "run.log", "Readme.md"]);
    expect(service.ops.filter((o) => o.op === "list").map((o) => o.path)).toEqual([folder, folder]);
  });

  // Each case opens a folder of its own: the panel remembers which folders were open.
  it.each([
    ["before", true, "Saved"],
    ["after", false, "Cache"],
  ])("a listing that fails %s the page turned to another workspace is not reported there", async (_when, failFirst, folder) => {
    service.tree = { files: [{ path: "Readme.md", state: "upToDate", local: true, revision: 1, size: 3 }], folders: [], ignoredFolders: [folder] };
    const refusals: ((refusal: unknown) => void)[] = [];
    service.heldListRefusals = refusals;
    act(() => root.render(<RepositoryPanel />));
    await settle();
    await toggle(folder);
    expect(refusals).toHaveLength(1);
    const fail = async () => {
      act(() => refusals[0]({ message: `${folder}: permission denied` }));
      await settle();
    };
    if (failFirst) {
      await fail();
      expect(document.body.textContent).toContain("That folder couldn’t be read");
    }

    service.current = "/other";
    act(() => root.render(<RepositoryPanel />));
    await settle();
    if (!failFirst) await fail();
    expect(document.body.textContent).not.toContain("That folder couldn’t be read");
  });
});

describe("file actions and a change of workspace", () => {
  const row = (name: string) =>
    [...host.querySelectorAll<HTMLElement>(".tree-node")].find((el) => el.querySelector(".tree-label")?.textContent === name)!;
  const button = (label: string) => [...document.body.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === label);
  // A revert of an edited hero.png whose answer the service holds until the test gives it.
  const revertHeldAtTheServer = async () => {
    service.tree = {
      files: [{ path: "hero.png", state: "modified", local: true, revision: 3, size: 3, detail: { modified: true } }],
      folders: [],
      ignoredFolders: [],
    };
    const refusals: ((refusal: unknown) => void)[] = [];
    service.heldRefusals = refusals;
    act(() => root.render(<RepositoryPanel />));
    await settle();
    act(() => row("hero.png").click());
    act(() => button("Revert")!.click());
    await settle();
    return refusals;
  };

  it.each([
    ["Revert", "Discard your changes?", "Discard"],
    ["Pull Latest", "Overwrite your changes?", "Overwrite"],
  ])("a confirmation of a forced %s asked in one workspace closes when another is shown", async (action, title, confirm) => {
    service.tree = {
      files: [{ path: "hero.png", state: "modified", local: true, revision: 3, size: 3, detail: { modified: true } }],
      folders: [],
      ignoredFolders: [],
    };
    service.refuse = (argv) =>
      argv.includes("-f") ? null : { message: "hero.png has local changes; pass -f to overwrite them", data: { needs: "force" } };
    act(() => root.render(<RepositoryPanel />));
    await settle();
    act(() => row("hero.png").click());
    act(() => button(action)!.click());
    await settle();
    expect(document.body.textContent).toContain(title);
    expect(service.commands).toHaveLength(1);

    service.current = "/other";
    act(() => root.render(<RepositoryPanel />));
    await settle();
    expect(document.body.textContent).not.toContain(title);
    const stillThere = button(confirm);
    if (stillThere) act(() => stillThere.click());
    await settle();
    expect(service.commands.map((c) => c.cwd)).toEqual(["/ws"]);
  });

  it("a refusal asking for -f that comes after the page turned to another workspace asks nothing there", async () => {
    const refusals = await revertHeldAtTheServer();
    expect(refusals).toHaveLength(1);

    service.current = "/other";
    act(() => root.render(<RepositoryPanel />));
    await settle();
    act(() => refusals[0]({ message: "hero.png has local changes; pass -f to overwrite them", data: { needs: "force" } }));
    await settle();
    expect(document.body.textContent).not.toContain("Discard your changes?");
    expect(service.commands.map((c) => c.cwd)).toEqual(["/ws"]);
  });

  it.each([
    { name: "after the page turned to another workspace names the project", leave: "turn", told: ["Reverting in Game failed: hero.png is locked by bob."] },
    { name: "after the panel was closed", leave: "close", told: ["Reverting failed: hero.png is locked by bob."] },
    { name: "while the panel shows its workspace is its own dialog", leave: "stay", told: [] },
  ])("a command's failure $name", async ({ leave, told }) => {
    for (const n of allNotices()) clearNotice(n.key);
    const refusals = await revertHeldAtTheServer();
    if (leave === "turn") service.current = "/other";
    act(() => root.render(leave === "close" ? <></> : <RepositoryPanel />));
    await settle();
    act(() => refusals[0]({ message: "hero.png is locked by bob." }));
    await settle();
    expect(visibleNotices().map((n) => n.text)).toEqual(told);
    expect(document.body.textContent?.includes("That didn’t work")).toBe(leave === "stay");
    for (const n of allNotices()) clearNotice(n.key);
  });

  it.each([
    { own: false, other: true },
    { own: true, other: false },
  ])("a submit dialog kept open across a turn to another server's workspace keeps its own server's rule on descriptions (required: $own)", async ({ own, other }) => {
    service.tree = {
      files: [{ path: "hero.png", state: "checkedOutByMe", local: true, revision: 3, size: 3, detail: { modified: true } }],
      folders: [],
      ignoredFolders: [],
    };
    service.preview = [{ path: "hero.png", change: "edit" }];
    service.prefs = { requireDescriptions: own };
    act(() => root.render(<RepositoryPanel />));
    await settle();
    act(() => row("hero.png").click());
    act(() => button("Submit")!.click());
    await settle();
    expect(button("Submit 1 file")).toBeDefined();

    service.current = "/other";
    service.prefs = { requireDescriptions: other };
    act(() => root.render(<RepositoryPanel />));
    await settle();
    act(() => button("Submit 1 file")!.click());
    await settle();
    expect(document.body.textContent?.includes("This server needs a description")).toBe(own);
    expect(service.commands.map((c) => [c.cwd, c.argv[0]])).toEqual(own ? [] : [["/ws", "submit"]]);
  });

  it("a move that ends after the page turned to another workspace leaves that workspace's move dialog open", async () => {
    service.tree = { files: [{ path: "hero.png", state: "upToDate", local: true, revision: 3, size: 3 }], folders: [], ignoredFolders: [] };
    const held: ((answer: unknown) => void)[] = [];
    service.heldCommands = held;
    const moveItem = () =>
      [...document.body.querySelectorAll<HTMLElement>(".context-menu-item")].find((el) => el.textContent?.includes("Move or Rename"))!;
    const openMove = async () => {
      act(() => void row("hero.png").dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: 5, clientY: 5 })));
      act(() => moveItem().click());
      await settle();
    };
    const field = () => document.body.querySelector<HTMLInputElement>(".modal input, [role=dialog] input")!;
    act(() => root.render(<RepositoryPanel />));
    await settle();
    await openMove();
    typeInto(field(), "Art/hero.png");
    act(() => button("Confirm")!.click());
    await settle();
    expect(service.commands.map((c) => [c.cwd, ...c.argv])).toEqual([["/ws", "move", "--", "//hero.png", "//Art/hero.png"]]);

    service.current = "/other";
    act(() => root.render(<RepositoryPanel />));
    await settle();
    await openMove();
    typeInto(field(), "Characters/hero.png");
    expect(field().value).toBe("Characters/hero.png");
    await act(async () => held[0]({}));
    await settle();
    expect(field()?.value).toBe("Characters/hero.png");
  });

  it("the files a pull just brought are marked in its own workspace only, not in the one turned to next", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      // Time moves only here, well within the mark's 2500 ms.
      const step = async () => {
        for (let i = 0; i < 5; i++) await act(async () => void (await vi.advanceTimersByTimeAsync(20)));
      };
      service.tree = { files: [{ path: "Art/hero.png", state: "upToDate", local: true, revision: 3, size: 3 }], folders: [], ignoredFolders: [] };
      const held: ((answer: unknown) => void)[] = [];
      service.heldCommands = held;
      const marked = () => [...host.querySelectorAll(".tree-label--pulse")].map((el) => el.textContent);
      act(() => root.render(<RepositoryPanel />));
      await step();
      act(() => button("Pull Latest")!.click());
      await step();
      await act(async () => held[0]({ pulled: ["Art/hero.png"] }));
      await step();
      expect(marked()).toEqual(["Art"]);

      service.current = "/other";
      act(() => root.render(<RepositoryPanel />));
      await step();
      expect(names()).toContain("Art");
      expect(marked()).toEqual([]);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("the move dialog while another command runs", () => {
  const row = (name: string) =>
    [...host.querySelectorAll<HTMLElement>(".tree-node")].find((el) => el.querySelector(".tree-label")?.textContent === name)!;
  const button = (label: string) => [...document.body.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === label);
  const dialog = () => document.body.querySelector(".move-rename-form");

  it.each([
    ["Escape", () => void document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }))],
    ["Cancel", () => button("Cancel")!.click()],
  ])("opened during a pull, it can be left with %s, and sends nothing meanwhile", async (_how, leave) => {
    service.tree = { files: [{ path: "hero.png", state: "upToDate", local: true, revision: 3, size: 3 }], folders: [], ignoredFolders: [] };
    const held: ((answer: unknown) => void)[] = [];
    service.heldCommands = held;
    act(() => root.render(<RepositoryPanel />));
    await settle();
    act(() => button("Pull Latest")!.click());
    await settle();
    expect(held).toHaveLength(1);

    act(() => void row("hero.png").dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: 5, clientY: 5 })));
    act(() => [...document.body.querySelectorAll<HTMLElement>(".context-menu-item")].find((el) => el.textContent?.includes("Move or Rename"))!.click());
    await settle();
    const field = document.body.querySelector<HTMLInputElement>(".move-rename-form input")!;
    typeInto(field, "Art/hero.png");
    expect(button("Working…")?.disabled).toBe(true);
    act(() => field.form!.requestSubmit());

    act(leave);
    await settle();
    expect(dialog()).toBeNull();
    await act(async () => held[0]({}));
    await settle();
    expect(service.commands.map((c) => c.argv[0])).toEqual(["pull"]);
  });

  it("its own move running, it stays until the move ends", async () => {
    service.tree = { files: [{ path: "hero.png", state: "upToDate", local: true, revision: 3, size: 3 }], folders: [], ignoredFolders: [] };
    const held: ((answer: unknown) => void)[] = [];
    service.heldCommands = held;
    act(() => root.render(<RepositoryPanel />));
    await settle();
    act(() => void row("hero.png").dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: 5, clientY: 5 })));
    act(() => [...document.body.querySelectorAll<HTMLElement>(".context-menu-item")].find((el) => el.textContent?.includes("Move or Rename"))!.click());
    await settle();
    // The field is the one its label names, under its own element id.
    const field = document.getElementById("move-rename-input") as HTMLInputElement;
    expect(field).toBe(document.body.querySelector(".move-rename-form input"));
    expect(field.labels?.[0]?.textContent).toBe("New path for this file");
    typeInto(field, "Art/hero.png");
    act(() => button("Confirm")!.click());
    await settle();
    act(() => void document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    act(() => button("Cancel")!.click());
    await settle();
    expect(dialog()).not.toBeNull();
    await act(async () => held[0]({}));
    await settle();
    expect(dialog()).toBeNull();
    expect(service.commands.map((c) => c.argv)).toEqual([["move", "--", "//hero.png", "//Art/hero.png"]]);
  });
});

// Drops an outside file onto the first row of a tree holding hero.png; the service holds its import
// answers, which the returned list gives one by one.
async function dropOnTheFirstRow(path: string) {
  const fake = createFakeShell();
  setShell(fake);
  service.tree = { files: [{ path: "hero.png", state: "upToDate", local: true, revision: 3, size: 3 }], folders: [], ignoredFolders: [] };
  const held: ((answer: unknown) => void)[] = [];
  service.heldImports = held;
  act(() => root.render(<RepositoryPanel />));
  await settle();
  const onRow = host.querySelector<HTMLElement>(".tree-node .tree-label")!;
  (document as { elementFromPoint?: unknown }).elementFromPoint = () => onRow;
  act(() => fake.emit(shellEvents.fileDrop, { type: "drop", paths: [path], position: { x: 5, y: 5 } }));
  await settle();
  return held;
}

describe("files dropped into a workspace the page then turns away from", () => {
  afterEach(() => setShell(null));
  const button = (label: string) => [...document.body.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === label);

  it.each([
    { when: "while the question is open", answerAfterTurn: false },
    { when: "before the check for existing items answers", answerAfterTurn: true },
  ])("asks nothing there and copies nothing, $when", async ({ answerAfterTurn }) => {
    const held = await dropOnTheFirstRow("/home/ann/hero.png");
    const imports = () => service.ops.filter((o) => o.op === "import") as unknown as { workspace: string; probe: boolean }[];
    expect(imports().map((o) => [o.workspace, o.probe])).toEqual([["/ws", true]]);
    if (!answerAfterTurn) {
      await act(async () => held[0]({ collisions: ["hero.png"] }));
      await settle();
      expect(document.body.textContent).toContain("Replace existing items?");
    }

    service.current = "/other";
    act(() => root.render(<RepositoryPanel />));
    await settle();
    if (answerAfterTurn) {
      await act(async () => held[0]({ collisions: ["hero.png"] }));
      await settle();
    }
    expect(document.body.textContent).not.toContain("Replace existing items?");
    const replace = button("Replace");
    if (replace) act(() => replace.click());
    await settle();
    expect(imports().map((o) => [o.workspace, o.probe])).toEqual([["/ws", true]]);
  });
});

describe("the report of files dropped into a workspace no longer shown", () => {
  afterEach(() => setShell(null));
  it.each([
    { leave: "turn", name: "the page turned to another workspace" },
    { leave: "close", name: "the panel closed" },
  ])("is told as a notice naming the project, not drawn over the view: $name", async ({ leave }) => {
    for (const n of allNotices()) clearNotice(n.key);
    const held = await dropOnTheFirstRow("/home/ann/villain.png");
    await act(async () => held[0]({ collisions: [] }));
    await settle();
    if (leave === "turn") service.current = "/other";
    act(() => root.render(leave === "close" ? <></> : <RepositoryPanel />));
    await settle();
    await act(async () => held[1]({ errors: [{ path: "villain.png", error: "permission denied" }] }));
    await settle();
    expect(document.body.textContent).not.toContain("Some items weren’t copied");
    expect(visibleNotices().map((n) => n.text)).toEqual(["Copying the dropped files into Game failed: villain.png: permission denied"]);
    for (const n of allNotices()) clearNotice(n.key);
  });
});

describe("a selection on the Server tab when the project is renamed", () => {
  const showServerTab = async () => {
    act(() => root.render(<RepositoryPanel />));
    await settle();
    const tab = [...host.querySelectorAll<HTMLButtonElement>('[role="tab"]')].find((t) => t.textContent?.includes("Server"))!;
    act(() => tab.click());
    await settle();
  };
  it("still selects what was chosen, so an action runs on that file only", async () => {
    service.current = "/art";
    service.tree = {
      files: ["hero.png", "villain.png"].map((path) => ({ path, state: "upToDate", local: true, revision: 1, size: 3 })),
      folders: [],
      ignoredFolders: [],
    };
    await showServerTab();
    const row = (name: string) =>
      [...host.querySelectorAll<HTMLElement>(".tree-node")].find((el) => el.querySelector(".tree-label")?.textContent === name)!;
    act(() => row("hero.png").click());

    service.artProject = "Art Assets";
    act(() => root.render(<RepositoryPanel />));
    await settle();
    expect(names()).toEqual(["Art Assets", "hero.png", "villain.png"]);
    const checkout = [...host.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === "Checkout")!;
    act(() => checkout.click());
    await settle();
    expect(service.commands.map((c) => c.argv)).toEqual([["checkout", "--", "//hero.png"]]);
  });
  it("keeps the folders that were open, as after any other read of the tree", async () => {
    service.current = "/art";
    service.artProject = "Art";
    service.tree = {
      files: ["Props/crate.png", "Props/Old/barrel.png", "Rigs/arm.fbx"].map((path) => ({ path, state: "upToDate", local: true, revision: 1, size: 3 })),
      folders: [],
      ignoredFolders: [],
    };
    await showServerTab();
    await toggle("Props");
    await toggle("Old");
    expect(names()).toEqual(["Art", "Props", "crate.png", "Old", "barrel.png", "Rigs"]);

    service.artProject = "Art Assets";
    act(() => root.render(<RepositoryPanel />));
    await settle();
    expect(names()).toEqual(["Art Assets", "Props", "crate.png", "Old", "barrel.png", "Rigs"]);
  });
});

describe("List Changes", () => {
  afterEach(() => setRepositoryView({ listChanges: 0, listChangesDone: 0 }));
  const row = (name: string) =>
    [...host.querySelectorAll<HTMLElement>(".tree-node")].find((el) => el.querySelector(".tree-label")?.textContent === name)!;
  const serverTab = () => [...host.querySelectorAll<HTMLButtonElement>('[role="tab"]')].find((t) => t.textContent?.includes("Server"))!;
  const listChanges = () => act(() => setRepositoryView((v) => ({ listChanges: v.listChanges + 1 })));

  it.each([
    { name: "the changed files once they have been read", meanwhile: () => {}, hiddenClick: false, tab: "workspace", selected: ["/ws/Art/hero.png"] },
    { name: "a file chosen after the list", meanwhile: () => act(() => row("Readme.md").click()), hiddenClick: false, tab: "workspace", selected: ["/ws/Readme.md"] },
    { name: "the Server tab shown after the list", meanwhile: () => act(() => serverTab().click()), hiddenClick: false, tab: "repo", selected: null },
    { name: "the changed files for a click made while it was hidden", meanwhile: () => act(() => row("Readme.md").click()), hiddenClick: true, tab: "workspace", selected: ["/ws/Art/hero.png"] },
  ])("a panel shown again keeps $name", async ({ meanwhile, hiddenClick, tab, selected }) => {
    service.tree = {
      files: [
        { path: "Art/hero.png", state: "modified", local: true, revision: 3, size: 3, detail: { modified: true } },
        { path: "Readme.md", state: "upToDate", local: true, revision: 1, size: 3 },
      ],
      folders: [],
      ignoredFolders: [],
    };
    act(() => root.render(<RepositoryPanel />));
    await settle();
    listChanges();
    await settle();
    expect([...getRepositoryView().selectedIds]).toEqual(["/ws/Art/hero.png"]);
    meanwhile();
    await settle();
    const before = [...getRepositoryView().selectedIds];

    act(() => root.unmount());
    if (hiddenClick) listChanges();
    root = createRoot(host);
    act(() => root.render(<RepositoryPanel />));
    await settle();
    expect(getRepositoryView().tab).toBe(tab);
    expect([...getRepositoryView().selectedIds]).toEqual(selected ?? before);
    if (tab === "workspace") expect(names()).toEqual(["/ws", "Art", "hero.png", "Readme.md"]);
  });
});

describe("transfer summary", () => {
  afterEach(() => vi.restoreAllMocks());
  const button = (label: string) => [...host.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === label);
  const row = (name: string) =>
    [...host.querySelectorAll<HTMLElement>(".tree-node")].find((el) => el.querySelector(".tree-label")?.textContent === name)!;

  it("keeps its estimate when a command starts and ends meanwhile", async () => {
    service.tree = { files: [{ path: "hero.png", state: "upToDate", local: true, revision: 3, size: 3 }], folders: [], ignoredFolders: [] };
    const held: ((answer: unknown) => void)[] = [];
    service.heldCommands = held;
    let now = 1_000_000;
    vi.spyOn(Date, "now").mockImplementation(() => now);
    const progress = (bytes: number) => {
      service.transfers = [{ id: 1, kind: "download", path: "big.uasset", bytes, total: 10_000_000, done: false }];
      act(() => root.render(<RepositoryPanel />));
    };
    const label = () => host.querySelector(".toolbar-progress-label")?.textContent ?? "";
    progress(0);
    await settle();
    now += 5000;
    progress(1_000_000);
    expect(label()).toContain("remaining");

    act(() => row("hero.png").click());
    act(() => button("Checkout")!.click());
    await settle();
    now += 1000;
    progress(1_200_000);
    expect(host.querySelector(".toolbar--busy")).not.toBeNull();
    expect(label()).toContain("remaining");

    await act(async () => held[0]({}));
    await settle();
    now += 1000;
    progress(1_400_000);
    expect(host.querySelector(".toolbar--busy")).toBeNull();
    expect(label()).toContain("remaining");
  });
});

describe("folders as the user left them when the tree is read again", () => {
  const row = (name: string) =>
    [...host.querySelectorAll<HTMLElement>(".tree-node")].find((el) => el.querySelector(".tree-label")?.textContent === name)!;

  it("a folded top row stays folded after a command reads the whole tree again", async () => {
    service.tree = {
      files: ["Art/hero.png", "Readme.md"].map((path) => ({ path, state: "modified", local: true, revision: 1, size: 3, detail: { modified: true } })),
      folders: [],
      ignoredFolders: [],
    };
    act(() => root.render(<RepositoryPanel />));
    await settle();
    await toggle("Art");
    expect(names()).toEqual(["/ws", "Art", "hero.png", "Readme.md"]);
    act(() => row("Readme.md").click());
    await toggle("/ws");
    expect(names()).toEqual(["/ws"]);

    const checkout = [...host.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === "Checkout")!;
    act(() => checkout.click());
    await settle();
    expect(service.commands.map((c) => c.argv)).toEqual([["checkout", "--", "//Readme.md"]]);
    expect(service.ops.filter((o) => o.op === "tree").length).toBeGreaterThan(1);
    expect(names()).toEqual(["/ws"]);
    await toggle("/ws");
    expect(names()).toEqual(["/ws", "Art", "hero.png", "Readme.md"]);
  });
});

describe("the warning of a folder that can't be watched", () => {
  afterEach(() => {
    for (const n of allNotices()) clearNotice(n.key);
    service.artProject = "Art";
  });
  const watchTexts = () => visibleNotices().filter((n) => n.key === "watch").map((n) => n.text);
  const warning = (project: string) =>
    `Changes on disk in ${project} show within about 30 seconds instead of at once: its folder can’t be watched (inotify limit reached).`;

  it.each([
    { name: "another project", to: "/other", project: "Tools" },
    { name: "a project of the same name", to: "/art", project: "Game" },
  ])("stays dismissed when the service's lists come again, and comes back for $name", async ({ to, project }) => {
    service.artProject = "Game";
    service.tree = { files: [{ path: "Readme.md", state: "upToDate", local: true, revision: 1, size: 3 }], folders: [], ignoredFolders: [], watchError: "inotify limit reached" };
    act(() => root.render(<RepositoryPanel />));
    await settle();
    expect(watchTexts()).toEqual([warning("Game")]);
    act(() => dismissNotice("watch"));
    // Each render here gets the workspace records anew, as after the service's next "welcome".
    act(() => root.render(<RepositoryPanel />));
    await settle();
    expect(watchTexts()).toEqual([]);

    service.current = to;
    act(() => root.render(<RepositoryPanel />));
    await settle();
    expect(watchTexts()).toEqual([warning(project)]);
    act(() => root.unmount());
    expect(allNotices().filter((n) => n.key === "watch")).toEqual([]);
    root = createRoot(host);
  });
});
