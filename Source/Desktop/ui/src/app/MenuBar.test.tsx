import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createFakeShell } from "../shell/fakeShell";
import { setShell } from "../shell/shell";
import { MenuBar } from "./MenuBar";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
const $ = (sel: string) => document.querySelector<HTMLElement>(sel);
const press = (el: Element, type: string) => act(() => void el.dispatchEvent(new MouseEvent(type, { bubbles: true, button: 0 })));

beforeEach(() => {
  vi.useFakeTimers();
  setShell(createFakeShell({ inDesktopShell: false }));
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  act(() =>
    root.render(
      <MenuBar
        page="revision"
        allowed={["revision"]}
        onPage={() => {}}
        needsConnection={false}
        visibility={{ repo: true, history: true }}
        onToggle={() => {}}
        showServerNames
        signedIn={false}
        serverName={null}
        openDialog={() => {}}
      />,
    ),
  );
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  setShell(null);
  vi.useRealTimers();
});

describe("Windows menu", () => {
  it("opens on press and closes by itself a second later when the pointer never enters it", () => {
    press($("[aria-label=Windows]")!, "mousedown");
    expect($(".menu-dropdown")).not.toBeNull();
    act(() => void vi.advanceTimersByTime(999));
    expect($(".menu-dropdown")).not.toBeNull();
    act(() => void vi.advanceTimersByTime(1));
    expect($(".menu-dropdown")).toBeNull();
  });

  it("stays open while the pointer is inside, and closes a second after it leaves", () => {
    press($("[aria-label=Windows]")!, "mousedown");
    press($(".menu-dropdown")!, "mouseover");
    act(() => void vi.advanceTimersByTime(5000));
    expect($(".menu-dropdown")).not.toBeNull();
    act(() => void $(".menu-dropdown")!.dispatchEvent(new MouseEvent("mouseout", { bubbles: true, relatedTarget: document.body })));
    act(() => void vi.advanceTimersByTime(1000));
    expect($(".menu-dropdown")).toBeNull();
  });

  it("signed out with server names shown: the connections button reads Sign In; no tabs; no window controls outside the shell", () => {
    expect($(".menu-bar-server-btn--offline")!.textContent).toBe("Sign In");
    expect(document.querySelectorAll("[role=tab]")).toHaveLength(0);
    expect($("[aria-label=Minimize]")).toBeNull();
  });
});
