import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// Every command line waits until the test answers it.
const { pending, answer, command } = await vi.hoisted(async () => (await import("../testing/heldAnswers")).heldAnswers());
vi.mock("../service/daemon", () => ({ runCommand: (argv: string[]) => command(argv) }));

const { SettingsProvider, useSettings } = await import("./SettingsProvider");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let seen: ReturnType<typeof useSettings>;
function Probe() {
  seen = useSettings();
  return null;
}

let host: HTMLDivElement;
let root: Root;

beforeEach(() => {
  pending.length = 0;
  window.localStorage.clear();
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  act(() =>
    root.render(
      <SettingsProvider>
        <Probe />
      </SettingsProvider>,
    ),
  );
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

const serviceSettings = [
    {
      name: "don't trust certificate authorities",
      read: "trust-policy",
      change: () => seen.setCaDisabled(true),
      sent: "trust-policy --disable-ca",
      changed: { caDisabled: true },
      stale: { caDisabled: false },
      value: () => seen.caDisabled,
    },
    {
      name: "allow editing files that aren't checked out",
      read: "settings",
      change: () => seen.setAllowUncheckedEdits(true),
      sent: "settings set allow-unchecked-edits true",
      changed: { value: true },
      stale: { allowUncheckedEdits: false },
      value: () => seen.allowUncheckedEdits,
    },
];

describe("service settings changed before the start-up read answers", () => {
  it.each(serviceSettings)("$name: the change's answer stands over the older read's", async ({ read, change, sent, changed, stale, value }) => {
    let done: Promise<void> = Promise.resolve();
    act(() => void (done = change()));
    await answer(sent, changed);
    await act(() => done);
    expect(value()).toBe(true);
    // The read was asked before the change and answers after it, with the value from before.
    await answer(read, stale);
    expect(value()).toBe(true);
  });

  // The service refused the change, so what it holds is still what the start-up read finds.
  it.each(serviceSettings)("$name: a change that failed leaves the read's answer to show", async ({ read, change, sent, value }) => {
    let done: Promise<void> = Promise.resolve();
    act(() => void (done = change()));
    const index = pending.findIndex((p) => p.what === sent);
    expect(index).toBeGreaterThanOrEqual(0);
    const [refused] = pending.splice(index, 1);
    await act(async () => refused.fail({ message: "the service refused" }));
    await act(() => done);
    expect(seen.daemonError).toBe("the service refused");
    await answer(read, read === "settings" ? { allowUncheckedEdits: true } : { caDisabled: true });
    expect(value()).toBe(true);
  });
});
