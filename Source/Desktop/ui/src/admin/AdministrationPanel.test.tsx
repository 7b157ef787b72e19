import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// Every server read waits until the test answers it, so answers can come in any order.
interface Pending {
  what: string;
  answer(value: unknown): void;
}
const pending = vi.hoisted(() => [] as Pending[]);
const held = (what: string) => new Promise((resolve) => pending.push({ what, answer: resolve }));

vi.mock("../service/useApi", () => {
  const api = (method: string, path: string) => held(`${method} ${path}`);
  return { useApi: () => api };
});
vi.mock("../state/LimitsProvider", () => ({ useLimits: () => ({ limits: null, refreshLimits: () => {} }) }));
// The people category stands in with a button for a change it made.
vi.mock("./UsersPanel", () => ({
  UsersPanel: ({ onChanged }: { onChanged(): void }) => (
    <button type="button" onClick={onChanged}>
      changed
    </button>
  ),
}));

const { AdministrationPanel } = await import("./AdministrationPanel");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;

async function answer(what: string, value: unknown, which: "first" | "last" = "first") {
  const index = which === "first" ? pending.findIndex((p) => p.what === what) : pending.map((p) => p.what).lastIndexOf(what);
  expect(index, `a request ${what}`).toBeGreaterThanOrEqual(0);
  const [p] = pending.splice(index, 1);
  await act(async () => p.answer(value));
}
async function answerCounts(people: number, which: "first" | "last") {
  await answer("GET /api/admin/users", { users: Array.from({ length: people }, (_, i) => ({ handle: `@p${i}` })) }, which);
  await answer("GET /api/devices?all=true", { devices: [] }, which);
  await answer("GET /api/admin/projects", { projects: [] }, which);
}
const usersCount = () => [...host.querySelectorAll('[role="tab"]')].find((t) => t.textContent?.startsWith("Users"))?.querySelector(".admin-count")?.textContent;

beforeEach(() => {
  pending.length = 0;
  window.localStorage.setItem("nrv-admin-category", "users");
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  act(() => root.render(<AdministrationPanel />));
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  window.localStorage.clear();
});

describe("category counts", () => {
  it("the counts read after a change are kept when the opening read answers after them", async () => {
    act(() => [...host.querySelectorAll("button")].find((b) => b.textContent === "changed")!.click());
    await answerCounts(3, "last");
    expect(usersCount()).toBe("3");
    await answerCounts(2, "first");
    expect(usersCount()).toBe("3");
  });
});
