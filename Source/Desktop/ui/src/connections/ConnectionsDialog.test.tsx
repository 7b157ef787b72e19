import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// The sign-in dialog stands in with a hand on its report of a finished sign-in or setup.
const reported = vi.hoisted(() => ({ onSignedIn: null as null | ((r: { setUp: boolean; origin: string }) => void) }));
vi.mock("./SignInDialog", () => ({
  SignInDialog: ({ onSignedIn }: { onSignedIn(r: { setUp: boolean; origin: string }): void }) => {
    reported.onSignedIn = onSignedIn;
    return null;
  },
}));
vi.mock("./ProjectsSheet", () => ({ ProjectsSheet: () => null }));
vi.mock("./ReconnectingDialog", () => ({ ReconnectingDialog: () => null }));
vi.mock("../state/DaemonProvider", () => ({
  useDaemon: () => ({ servers: [], reload: async () => ({ servers: [], workspaces: [] }), turnTo: () => {} }),
}));
vi.mock("../state/SessionProvider", () => ({ useSession: () => ({ signedIn: false, server: "https://studio:7443" }) }));

const { ConnectionsDialog } = await import("./ConnectionsDialog");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
const closes: string[] = [];

beforeEach(() => {
  closes.length = 0;
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  act(() => root.render(<ConnectionsDialog onClose={() => closes.push("close")} onSwitchPage={(p) => closes.push(`page ${p}`)} />));
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

describe("a setup that finishes", () => {
  it("closes the dialog and opens the administration page", async () => {
    await act(async () => reported.onSignedIn!({ setUp: true, origin: "https://studio:7443" }));
    expect(closes).toEqual(["page administration", "close"]);
  });

  it("after the dialog was closed, does not close whatever dialog is open by then", async () => {
    act(() => root.unmount());
    root = createRoot(host);
    await act(async () => reported.onSignedIn!({ setUp: true, origin: "https://studio:7443" }));
    expect(closes).not.toContain("close");
  });
});
