import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createFakeShell } from "../shell/fakeShell";
import { setShell } from "../shell/shell";

// The service is connected and the person signed in; whether their account has been read is the test's.
const session = vi.hoisted(() => ({
  value: {
    server: "https://studio:7443",
    signedIn: true,
    retryAfter: null,
    handle: "@ana",
    account: null as Record<string, unknown> | null,
    prefs: { name: "Studio" } as Record<string, unknown> | null,
    workspace: null,
    hasWorkspace: false,
    isAdmin: false,
    serverName: "Studio",
    organizationEnabled: false,
    refresh: () => {},
  },
}));
vi.mock("../state/SessionProvider", () => ({ useSession: () => session.value }));
vi.mock("../state/DaemonProvider", () => ({
  useDaemon: () => ({ connected: true, generation: 1, problem: null, servers: [], workspaces: [], current: null }),
}));
vi.mock("../state/SettingsProvider", () => ({ useSettings: () => ({ showServerNames: true, listChangesHint: true }) }));
vi.mock("../state/transfers", () => ({ watchTransfers: () => () => {} }));

const { App } = await import("./App");
await import("../account/register");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let page: HTMLDivElement;
let root: Root;
const render = () => act(() => root.render(<App />));
const menuButton = (label: string) => page.querySelector<HTMLButtonElement>(`.menu-bar [aria-label="${label}"]`)!;

beforeEach(() => {
  setShell(createFakeShell({ inDesktopShell: false }));
  session.value = { ...session.value, account: null, signedIn: true };
  page = document.createElement("div");
  page.id = "root";
  document.body.append(page);
  root = createRoot(page);
  render();
});

afterEach(() => {
  act(() => root.unmount());
  page.remove();
  setShell(null);
});

describe("menu-bar dialogs and the page behind them", () => {
  it("the page stays usable while an opened dialog has nothing to draw yet, and is held once it draws", () => {
    act(() => menuButton("Account").click());
    // The account hasn't been read: the dialog draws nothing, so nothing may take the page from the user.
    expect(document.querySelector("[role=dialog]")).toBeNull();
    expect(page.hasAttribute("inert")).toBe(false);

    session.value = { ...session.value, account: { handle: "@ana", displayName: "Ana", statusLine: "", timezone: "UTC" } };
    render();
    expect(document.querySelector("[role=dialog]")).not.toBeNull();
    expect(page.hasAttribute("inert")).toBe(true);

    act(() => document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(document.querySelector("[role=dialog]")).toBeNull();
    expect(page.hasAttribute("inert")).toBe(false);
  });

  it("a dialog that draws at once holds the page until it closes", () => {
    session.value = { ...session.value, signedIn: false };
    render();
    act(() => menuButton("Account").click());
    expect(document.querySelector(".app-modal-placeholder")).not.toBeNull();
    expect(page.hasAttribute("inert")).toBe(true);
    act(() => document.querySelector<HTMLButtonElement>(".app-modal-close")!.click());
    expect(page.hasAttribute("inert")).toBe(false);
  });
});
