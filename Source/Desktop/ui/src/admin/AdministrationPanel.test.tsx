import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { typeInto } from "../testing/typeInto";

// Every server read waits until the test answers it, so answers can come in any order.
// Each request is named by the server it went to only when it is not the first server's.
const { pending, held, answer } = await vi.hoisted(async () => (await import("../testing/heldAnswers")).heldAnswers());
const session = vi.hoisted(() => ({ server: "https://a:7443", refresh: () => {} }));
// The change callback the people category was first drawn with, to report a change that answers late.
const firstDrawn = vi.hoisted(() => ({ onChanged: null as (() => void) | null }));

vi.mock("../service/useApi", async () => {
  const { useMemo } = await import("react");
  const apiFor = (server: string) => {
    const at = server === "https://a:7443" ? "" : `${server} `;
    return (method: string, path: string, body?: unknown) => held(`${at}${method} ${path}`, { body });
  };
  return { useApi: () => useMemo(() => apiFor(session.server), [session.server]) };
});
vi.mock("../state/SessionProvider", () => ({ useSession: () => session }));
vi.mock("../state/LimitsProvider", () => ({ useLimits: () => ({ limits: null, refreshLimits: () => {} }) }));
// The people category stands in with a button for a change it made.
vi.mock("./UsersPanel", () => ({
  UsersPanel: ({ onChanged, onShowDevices }: { onChanged(): void; onShowDevices(handle: string): void }) => {
    firstDrawn.onChanged ??= onChanged;
    return (
      <>
        <button type="button" onClick={onChanged}>
          changed
        </button>
        <button type="button" onClick={() => onShowDevices("@bob")}>
          devices of @bob
        </button>
      </>
    );
  },
}));

const { AdministrationPanel } = await import("./AdministrationPanel");
// The devices category stands in with a button for a device it signed out.
const { registerAdminDevicesView } = await import("./adminDevices");
registerAdminDevicesView(({ filter, onChanged }: { filter: string; onChanged?(): void }) => (
  <button type="button" data-filter={filter} onClick={() => onChanged?.()}>
    device removed
  </button>
));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;

async function answerCounts(people: number, which: "first" | "last") {
  await answer("GET /api/admin/users", { users: Array.from({ length: people }, (_, i) => ({ handle: `@p${i}` })) }, which);
  await answer("GET /api/devices?all=true", { devices: [] }, which);
  await answer("GET /api/admin/projects", { projects: [] }, which);
}
const usersCount = () => [...host.querySelectorAll('[role="tab"]')].find((t) => t.textContent?.startsWith("Users"))?.querySelector(".admin-count")?.textContent;

beforeEach(() => {
  pending.length = 0;
  firstDrawn.onChanged = null;
  session.server = "https://a:7443";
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

  it("a device signed out in the devices category reads the counts again", async () => {
    await answer("GET /api/admin/users", { users: [] }, "last");
    await answer("GET /api/devices?all=true", { devices: [{ id: "d1" }, { id: "d2" }] }, "last");
    await answer("GET /api/admin/projects", { projects: [] }, "last");
    const devicesTab = () => [...host.querySelectorAll<HTMLButtonElement>('[role="tab"]')].find((t) => t.textContent?.startsWith("Devices"))!;
    expect(devicesTab().querySelector(".admin-count")?.textContent).toBe("2");
    act(() => devicesTab().click());
    const before = pending.length;
    act(() => [...host.querySelectorAll("button")].find((b) => b.textContent === "device removed")!.click());
    expect(pending.length - before).toBe(3);
    await answer("GET /api/admin/users", { users: [] }, "last");
    await answer("GET /api/devices?all=true", { devices: [{ id: "d2" }] }, "last");
    await answer("GET /api/admin/projects", { projects: [] }, "last");
    expect(devicesTab().querySelector(".admin-count")?.textContent).toBe("1");
  });
});

describe("turning to another server", () => {
  it("the first server's counts are not shown for the second while its own are read", async () => {
    await answerCounts(3, "last");
    expect(usersCount()).toBe("3");
    session.server = "https://b:7443";
    act(() => root.render(<AdministrationPanel />));
    expect(usersCount()).toBeUndefined();
    await answer("https://b:7443 GET /api/admin/users", { users: [{ handle: "@x" }] }, "last");
    await answer("https://b:7443 GET /api/devices?all=true", { devices: [] }, "last");
    await answer("https://b:7443 GET /api/admin/projects", { projects: [] }, "last");
    expect(usersCount()).toBe("1");
  });

  it("a change to the first server that answers after the turn leaves the second server's counts shown", async () => {
    await answerCounts(3, "last");
    session.server = "https://b:7443";
    act(() => root.render(<AdministrationPanel />));
    act(() => firstDrawn.onChanged!());
    await answer("https://b:7443 GET /api/admin/users", { users: [{ handle: "@x" }] });
    await answer("https://b:7443 GET /api/devices?all=true", { devices: [] });
    await answer("https://b:7443 GET /api/admin/projects", { projects: [] });
    expect(usersCount()).toBe("1");
    await answerCounts(4, "last");
    expect(usersCount()).toBe("1");
  });

  it("the devices of a person of the first server are not the filter of the second server's devices", async () => {
    act(() => [...host.querySelectorAll("button")].find((b) => b.textContent === "devices of @bob")!.click());
    const devicesFilter = () => [...host.querySelectorAll("button")].find((b) => b.textContent === "device removed")?.getAttribute("data-filter");
    expect(devicesFilter()).toBe("@bob");
    session.server = "https://b:7443";
    act(() => root.render(<AdministrationPanel />));
    expect(devicesFilter()).toBe("");
  });

  it("edits of the first server's preferences are not saved to the second", async () => {
    act(() => [...host.querySelectorAll<HTMLButtonElement>('[role="tab"]')].find((t) => t.textContent === "Server")!.click());
    await answer("GET /api/preferences", { name: "Studio A", onlineWindowSeconds: 120 });
    const field = host.querySelector<HTMLInputElement>("#pref-onlineWindowSeconds")!;
    typeInto(field, "300");
    session.server = "https://b:7443";
    act(() => root.render(<AdministrationPanel />));
    act(() => [...host.querySelectorAll("button")].find((b) => b.textContent?.startsWith("Save Preferences"))!.click());
    expect(pending.filter((p) => p.what.includes("PUT"))).toEqual([]);
    await answer("https://b:7443 GET /api/preferences", { name: "Studio B", onlineWindowSeconds: 60 });
    expect(host.querySelector<HTMLInputElement>("#pref-name")!.value).toBe("Studio B");
    expect(host.querySelector<HTMLInputElement>("#pref-onlineWindowSeconds")!.value).toBe("60");
  });
});
