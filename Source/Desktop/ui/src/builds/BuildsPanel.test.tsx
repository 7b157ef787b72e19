// The build drive's panel over a fixed list of builds: what its toolbar acts on.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { typeInto } from "../testing/typeInto";
import type { BuildsValue } from "./useBuilds";

const drive = vi.hoisted(() => ({
  removed: [] as string[],
  transfers: [] as import("../state/transfers").TransferRecord[],
  pending: null as import("./buildRules").PendingUpload | null,
}));

vi.mock("../state/SessionProvider", () => ({ useSession: () => ({ server: "https://north.example", signedIn: true }) }));
vi.mock("../state/transfers", async (original) => ({ ...(await original<typeof import("../state/transfers")>()), useTransfers: () => drive.transfers }));
vi.mock("./useBuilds", () => ({
  useBuilds: (): BuildsValue => ({
    loaded: true,
    builds: [
      { id: "b1", name: "hero.zip", platform: "windows", size: 10, uploaderName: "Ann" },
      { id: "b2", name: "tools.zip", platform: "linux", size: 20, uploaderName: "Bob" },
    ],
    count: 2,
    bytes: 30,
    pending: drive.pending,
    error: null,
    setError: () => {},
    refresh: () => {},
    rename: async () => {},
    retag: async () => {},
    remove: async (id: string) => void drive.removed.push(id),
  }),
}));

const { BuildsPanel } = await import("./BuildsPanel");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
const button = (text: string) => [...host.querySelectorAll<HTMLButtonElement>(".dk-toolbar button")].find((b) => b.textContent?.includes(text))!;
const row = (name: string) => [...host.querySelectorAll<HTMLElement>("tbody tr")].find((r) => r.textContent?.includes(name));

beforeEach(() => {
  window.localStorage.clear();
  drive.removed = [];
  drive.transfers = [];
  drive.pending = null;
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  act(() => root.render(<BuildsPanel />));
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

describe("a selected build hidden by the search", () => {
  it("is not acted on while it can't be seen, and is selected again once it shows", () => {
    act(() => row("hero.zip")!.click());
    expect(button("Delete…").disabled).toBe(false);
    typeInto(host.querySelector<HTMLInputElement>('[aria-label="Search builds"]')!, "tools");
    expect(row("hero.zip")).toBeUndefined();
    expect(["Download", "Rename…", "Platform ▾", "Delete…"].map((label) => [label, button(label).disabled])).toEqual([
      ["Download", true],
      ["Rename…", true],
      ["Platform ▾", true],
      ["Delete…", true],
    ]);
    act(() => button("Delete…").click());
    expect(document.body.textContent).not.toContain("Delete this build?");
    expect(drive.removed).toEqual([]);

    typeInto(host.querySelector<HTMLInputElement>('[aria-label="Search builds"]')!, "");
    expect(row("hero.zip")!.className).toContain("dk-row--sel");
    expect(button("Delete…").disabled).toBe(false);
  });
});

describe("the upload's stop button", () => {
  const unfinished = { upload: "bbbb000000000001", name: "big.zip", platform: "linux", size: 100, receivedBytes: 40 };
  const running = { id: "7", kind: "upload" as const, build: "upload", path: "/home/ann/big.zip", bytes: 50, total: 100 };
  const grid = () => act(() => host.querySelector<HTMLButtonElement>('[aria-label="Grid"]')!.click());
  const stopLabels = () => [...host.querySelectorAll<HTMLElement>(".dk-row--xfer button, .build-tile-acts--always button")].map((b) => b.getAttribute("aria-label"));
  it.each([
    ["a running upload resuming the unfinished one", [running], unfinished, ["Cancel"]],
    ["a running upload", [running], null, ["Cancel"]],
    ["an unfinished upload not running here", [], unfinished, ["Discard"]],
  ])("is named as the table names it, in both views, for %s", (_case, transfers, pending, labels) => {
    drive.transfers = transfers;
    drive.pending = pending;
    act(() => root.render(<BuildsPanel />));
    expect(stopLabels()).toEqual(labels);
    grid();
    expect(stopLabels()).toEqual(labels);
  });
});
