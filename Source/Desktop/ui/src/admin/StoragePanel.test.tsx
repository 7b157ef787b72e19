import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { mountWithFooter, unmount, type Mounted } from "../testing/mount";

// Every read waits until the test answers it, so answers can come in any order.
const pending = vi.hoisted(() => [] as ((value: unknown) => void)[]);
// The read's failure, beside each answer of `pending`.
const failures = vi.hoisted(() => [] as ((reason: unknown) => void)[]);
vi.mock("../service/useApi", () => {
  const api = () =>
    new Promise((resolve, reject) => {
      pending.push(resolve);
      failures.push(reject);
    });
  return { useApi: () => api };
});
const refreshLimits = vi.hoisted(() => () => {});
vi.mock("../state/LimitsProvider", () => ({ useLimits: () => ({ limits: null, refreshLimits, openHostingPanel: () => {} }) }));

const { StoragePanel } = await import("./StoragePanel");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let mounted: Mounted;
let host: HTMLDivElement;
let slot: HTMLDivElement;
const GB = 1024 ** 3;
const used = () => host.querySelector(".admin-stats b")?.textContent;

beforeEach(() => {
  pending.length = 0;
  failures.length = 0;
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

describe("a refresh that fails", () => {
  it("shows the server's message instead of the figures it could not read", async () => {
    await act(async () => pending[0]({ storage: "disk", totalBytes: 100 * GB, freeBytes: 400 * GB, projects: [] }));
    expect(used()).toBe("100 GB");
    act(() => slot.querySelector("button")!.click());
    await act(async () => failures[1]({ message: "The storage figures can't be read now.", code: "internal" }));
    expect(host.querySelector(".bl-err--block")?.textContent).toBe("The storage figures can't be read now.");
    expect(used()).toBeUndefined();
    act(() => slot.querySelector("button")!.click());
    await act(async () => pending[2]({ storage: "disk", totalBytes: 120 * GB, freeBytes: 380 * GB, projects: [] }));
    expect(host.querySelector(".bl-err--block")).toBeNull();
    expect(used()).toBe("120 GB");
  });
});
