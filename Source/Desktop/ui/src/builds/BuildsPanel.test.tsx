// The build drive's panel over a fixed list of builds: what its toolbar acts on.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { typeInto } from "../testing/typeInto";
import type { BuildsValue } from "./useBuilds";

const drive = vi.hoisted(() => ({ removed: [] as string[] }));

vi.mock("../state/SessionProvider", () => ({ useSession: () => ({ server: "https://north.example", signedIn: true }) }));
vi.mock("../state/transfers", async (original) => ({ ...(await original<typeof import("../state/transfers")>()), useTransfers: () => [] }));
vi.mock("./useBuilds", () => ({
  useBuilds: (): BuildsValue => ({
    loaded: true,
    builds: [
      { id: "b1", name: "hero.zip", platform: "windows", size: 10, uploaderName: "Ann" },
      { id: "b2", name: "tools.zip", platform: "linux", size: 20, uploaderName: "Bob" },
    ],
    count: 2,
    bytes: 30,
    pending: null,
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
