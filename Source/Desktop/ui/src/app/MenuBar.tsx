// The menu bar: page tabs, the Windows menu, the connections and dialog buttons, and the window controls.
import { useCallback, useEffect, useRef, useState } from "react";
import type { PageId } from "../layout/layoutTree";
import { PAGE_PANELS } from "../layout/layoutTree";
import { shell } from "../shell/shell";
import { PANEL_TITLES, type PanelId } from "../ui/panels";
import type { DialogId } from "./dialogs";
import { PAGES } from "./pages";

export const WINDOWS_MENU_CLOSE_MS = 1000;

export const isWindows = () => typeof navigator !== "undefined" && navigator.userAgent.includes("Windows");

interface Props {
  page: PageId;
  allowed: PageId[];
  onPage(page: PageId): void;
  needsConnection: boolean;
  visibility: Partial<Record<PanelId, boolean>>;
  onToggle(panel: PanelId, show: boolean): void;
  showServerNames: boolean;
  signedIn: boolean;
  serverName: string | null;
  openDialog(id: DialogId): void;
}

const DIALOG_BUTTONS: { id: DialogId; label: string; icon: string }[] = [
  { id: "help", label: "Help", icon: "assets/help.svg" },
  { id: "settings", label: "Settings", icon: "assets/circle_wrench.svg" },
  { id: "account", label: "Account", icon: "assets/account.svg" },
];

function WindowControls() {
  const controls = shell().windowControls;
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    if (!controls) return;
    let alive = true;
    const read = () => controls.isMaximized().then((m) => alive && setMaximized(m === true), () => {});
    read();
    let off: (() => void) | null = null;
    controls.onResized(read).then((u) => (alive ? (off = u) : u()), () => {});
    return () => {
      alive = false;
      off?.();
    };
  }, [controls]);
  if (!controls) return null;
  return (
    <div className="menu-bar-window-controls">
      <button type="button" className="menu-bar-window-control" aria-label="Minimize" onClick={() => void controls.minimize().catch(() => {})}>
        <img src="assets/subtract.svg" alt="" />
      </button>
      <button
        type="button"
        className="menu-bar-window-control"
        aria-label={maximized ? "Restore" : "Maximize"}
        onClick={() => void controls.toggleMaximize().catch(() => {})}
      >
        <img src={maximized ? "assets/unmaximize.svg" : "assets/maximize.svg"} alt="" />
      </button>
      <button
        type="button"
        className="menu-bar-window-control menu-bar-window-control--close"
        aria-label="Close"
        onClick={() => void controls.close().catch(() => {})}
      >
        <img src="assets/close.svg" alt="" />
      </button>
    </div>
  );
}

export function MenuBar(props: Props) {
  const { page, allowed, onPage, needsConnection, visibility, onToggle, showServerNames, signedIn, serverName, openDialog } = props;
  const [open, setOpen] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const bar = useRef<HTMLElement>(null);
  const onWindows = isWindows();
  // The page draws the window controls on Windows, and wherever the shell says the window has none of its own.
  const ownControls = shell().inDesktopShell && (onWindows || shell().drawsOwnWindowControls);

  const stopTimer = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
  };
  const startTimer = () => {
    stopTimer();
    timer.current = setTimeout(() => {
      timer.current = null;
      setOpen(false);
    }, WINDOWS_MENU_CLOSE_MS);
  };
  const close = useCallback(() => {
    stopTimer();
    setOpen(false);
  }, []);

  useEffect(() => {
    if (!open) return;
    const onUp = (e: MouseEvent) => {
      if (bar.current && !bar.current.contains(e.target as Node)) close();
    };
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && close();
    window.addEventListener("mouseup", onUp);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("mouseup", onUp);
      window.removeEventListener("keydown", onKey);
    };
  }, [open, close]);
  useEffect(() => stopTimer, []);

  // The bar is the window's drag region; its buttons and the drop-down stay clickable.
  const onBarMouseDown = (e: React.MouseEvent) => {
    if (e.button !== 0 || (e.target as Element).closest("button, .menu-dropdown, [role=tab]")) return;
    void shell().startDragging().catch(() => {});
  };
  const onBarDoubleClick = (e: React.MouseEvent) => {
    if ((e.target as Element).closest("button, .menu-dropdown")) return;
    void shell().windowControls?.toggleMaximize().catch(() => {});
  };

  const tabs = allowed.length > 1 ? PAGES.filter((p) => allowed.includes(p.id)) : [];
  const panels = PAGE_PANELS[page];

  const icons = (
    <div className={`menu-bar-icons${onWindows ? " menu-bar-icons--reversed" : ""}`}>
      <div className={`menu-item menu-item--icon${open ? " menu-item--open" : ""}`}>
        <button
          type="button"
          className="menu-bar-icon-btn"
          aria-label="Windows"
          aria-expanded={open}
          onMouseDown={(e) => {
            if (e.button !== 0) return;
            if (open) close();
            else {
              setOpen(true);
              startTimer();
            }
          }}
        >
          <img src="assets/mosiac.svg" alt="" />
        </button>
        {open && (
          <div className={`menu-dropdown${onWindows ? " menu-dropdown--align-right" : ""}`} role="menu" onMouseEnter={stopTimer} onMouseLeave={startTimer}>
            {needsConnection ? (
              <div className="menu-dropdown-item menu-dropdown-item--disabled" role="menuitem" aria-disabled="true">
                Not connected to a server
              </div>
            ) : panels.length === 0 ? (
              <div className="menu-dropdown-item menu-dropdown-item--disabled" role="menuitem" aria-disabled="true">
                No windows
              </div>
            ) : (
              panels.map((id) => (
                <button
                  key={id}
                  type="button"
                  role="menuitemcheckbox"
                  aria-checked={visibility[id] === true}
                  className="menu-dropdown-item menu-dropdown-item--window"
                  onClick={() => onToggle(id, !visibility[id])}
                >
                  <span className="menu-window-bullet">{visibility[id] ? "•" : "\u00a0"}</span>
                  {PANEL_TITLES[id]}
                </button>
              ))
            )}
          </div>
        )}
      </div>
      {showServerNames ? (
        <button
          type="button"
          className={`menu-bar-server-btn${signedIn ? "" : " menu-bar-server-btn--offline"}`}
          aria-label="Connections"
          onClick={() => openDialog("connections")}
        >
          <span className="menu-bar-server-name">{signedIn ? (serverName ?? "") : "Sign In"}</span>
          <img className="menu-bar-server-icon" src="assets/globe.svg" alt="" />
        </button>
      ) : (
        <button type="button" className="menu-bar-icon-btn" aria-label="Connections" onClick={() => openDialog("connections")}>
          <img src="assets/globe.svg" alt="" />
        </button>
      )}
      {DIALOG_BUTTONS.map((d) => (
        <button key={d.id} type="button" className="menu-bar-icon-btn" aria-label={d.label} title={d.label} onClick={() => openDialog(d.id)}>
          <img src={d.icon} alt="" />
        </button>
      ))}
    </div>
  );

  return (
    <header ref={bar} className="menu-bar" onMouseDown={onBarMouseDown} onDoubleClick={onBarDoubleClick}>
      <div className="menu-bar-side menu-bar-side--start">{onWindows && icons}</div>
      <div className="menu-bar-tabs" role="tablist" aria-label="Pages">
        {tabs.map((p, i) => (
          <span key={p.id} className="menu-tab-wrap">
            {i > 0 && <span className="menu-tab-sep" />}
            <button
              type="button"
              role="tab"
              aria-selected={p.id === page}
              className={`menu-tab-btn ${p.tabClass}${p.id === page ? " menu-tab-btn--active" : ""}`}
              onClick={() => onPage(p.id)}
            >
              <img className="menu-tab-icon" src={p.icon} alt="" />
              {p.label}
            </button>
          </span>
        ))}
      </div>
      <div className="menu-bar-side menu-bar-side--end">
        {!onWindows && icons}
        {ownControls && <WindowControls />}
      </div>
    </header>
  );
}
