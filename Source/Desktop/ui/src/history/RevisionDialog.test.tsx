import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { mountWithFooter, unmount, type Mounted } from "../testing/mount";
import type { RevisionDetails } from "./historyRules";

vi.mock("../state/PeopleProvider", () => ({ usePeople: () => ({ getUser: (handle: string) => ({ handle, displayName: handle }), server: "https://studio:7443" }) }));
vi.mock("../format/UserAvatar", () => ({ UserAvatar: () => null }));

const { RevisionDialog } = await import("./RevisionDialog");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const revision: RevisionDetails = {
  revision: 7,
  author: "@ana",
  date: "",
  description: "",
  changes: ["a.txt", "b.txt", "c.txt", "d.txt"].map((path) => ({ path, change: "edited" as const })),
};

let mounted: Mounted | null = null;
afterEach(() => {
  if (mounted) unmount(mounted);
  mounted = null;
});

const list = () => document.querySelector<HTMLElement>(".revision-file-list")!;
const press = (key: string) => act(() => void list().dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true })));
const rowsWith = (modifier: string) => [...document.querySelectorAll(`.revision-file-row--${modifier} .revision-file-path`)].map((r) => r.textContent);

describe("the revision dialog's keyboard before any row was focused", () => {
  // The focus starts on the first selected row (else the first row), as in the file tree.
  it.each([
    { case: "opened with b.txt selected", selected: ["b.txt"], keys: ["ArrowDown", " "], focused: ["c.txt"], chosen: ["b.txt", "c.txt"] },
    { case: "opened with b.txt selected, Space at once", selected: ["b.txt"], keys: [" "], focused: ["b.txt"], chosen: [] },
    { case: "opened with nothing selected", selected: [], keys: ["ArrowDown", "Enter"], focused: ["b.txt"], chosen: ["b.txt"] },
    { case: "opened with nothing selected, no key", selected: [], keys: [], focused: ["a.txt"], chosen: [] },
  ])("$case", ({ selected, keys, focused, chosen }) => {
    mounted = mountWithFooter(<RevisionDialog revision={revision} onClose={() => {}} onShowInGraph={() => {}} onRollBack={async () => {}} initiallySelected={selected} />);
    for (const key of keys) press(key);
    expect(rowsWith("focused")).toEqual(focused);
    expect(rowsWith("selected")).toEqual(chosen);
  });
});
