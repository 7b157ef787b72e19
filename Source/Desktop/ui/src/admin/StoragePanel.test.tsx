import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { mountWithFooter, unmount, type Mounted } from "../testing/mount";

// Every read waits until the test answers it, so answers can come in any order.
const pending = vi.hoisted(() => [] as ((value: unknown) => void)[]);
vi.mock("../service/useApi", () => {
  const api = () => new Promise((resolve) => pending.push(resolve));
  return { useApi: () => api };
});
vi.mock("../state/LimitsProvider", () => ({ useLimits: () => ({ limits: null, refreshLimits: () => {}, openHostingPanel: () => {} }) }));

const { StoragePanel } = await import("./StoragePanel");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let mounted: Mounted;
let host: HTMLDivElement;
let slot: HTMLDivElement;
const GB = 1024 ** 3;
const used = () => host.querySelector(".admin-stats b")?.textContent;

beforeEach(() => {
  pending.length = 0;
  ({ host, slot } = mounted = mountWithFooter(<StoragePanel />));
});

afterEach(() => unmount(mounted));

describe("refreshing the storage figures", () => {
  it("the figures of the refresh are kept when the read before it answers later", async () => {
    act(() => slot.querySelector("button")!.click());
    const [opening, refresh] = pending;
    await act(async () => refresh({ storage: "disk", totalBytes: 200 * GB, freeBytes: 300 * GB, projects: [] }));
    const fresh = used();
    await act(async () => opening({ storage: "disk", totalBytes: 100 * GB, freeBytes: 400 * GB, projects: [] }));
    expect(used()).toBe(fresh);
  });
});
