// A menu at the pointer, kept 4 px inside the window, closed by any press outside it, the wheel or Escape.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { BodyPortal } from "../ui/BodyPortal";
import { useFocusReturn } from "../ui/useFocusReturn";

export type ContextMenuItem =
  | { key: string; label: string; icon?: string; hotkey?: string; disabled?: boolean; onClick(): void; separator?: false }
  | { key: string; separator: true };

const MARGIN = 4;

function withAccel(label: string, hotkey: string | undefined): ReactNode {
  if (!hotkey) return label;
  const at = label.toLowerCase().indexOf(hotkey.toLowerCase());
  if (at < 0) return label;
  return (
    <>
      {label.slice(0, at)}
      <span className="context-menu-accel">{label[at]}</span>
      {label.slice(at + 1)}
    </>
  );
}

export function clampMenu(x: number, y: number, width: number, height: number, viewW: number, viewH: number) {
  return {
    left: Math.max(MARGIN, Math.min(x, viewW - width - MARGIN)),
    top: Math.max(MARGIN, Math.min(y, viewH - height - MARGIN)),
  };
}

export function ContextMenu({ x, y, items, onClose }: { x: number; y: number; items: ContextMenuItem[]; onClose(): void }) {
  const menu = useRef<HTMLDivElement>(null);
  useFocusReturn(menu);
  const [place, setPlace] = useState({ left: x, top: y });
  useLayoutEffect(() => {
    const el = menu.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    setPlace(clampMenu(x, y, Math.ceil(r.width), Math.ceil(r.height), window.innerWidth, window.innerHeight));
  }, [x, y, items]);
  useEffect(() => menu.current?.focus(), []);

  const run = (item: ContextMenuItem) => {
    if (item.separator || item.disabled) return;
    onClose();
    item.onClick();
  };

  return (
    <BodyPortal>
      <div
        className="context-menu-overlay"
        onMouseDown={(e) => e.target === e.currentTarget && onClose()}
        onWheel={onClose}
        onContextMenu={(e) => {
          e.preventDefault();
          if (e.target === e.currentTarget) onClose();
        }}
      >
        <div
          ref={menu}
          className="context-menu"
          role="menu"
          tabIndex={-1}
          style={{ left: place.left, top: place.top }}
          onKeyDown={(e) => {
            if (e.key === "Escape") {
              e.preventDefault();
              onClose();
              return;
            }
            if (e.key.length !== 1 || e.ctrlKey || e.metaKey || e.altKey) return;
            const hit = items.find((i) => !i.separator && !i.disabled && i.hotkey?.toLowerCase() === e.key.toLowerCase());
            if (hit) {
              e.preventDefault();
              run(hit);
            }
          }}
        >
          {items.map((item) =>
            item.separator ? (
              <div key={item.key} className="context-menu-separator" role="separator" />
            ) : (
              <div
                key={item.key}
                className={`context-menu-item${item.disabled ? " context-menu-item--disabled" : ""}`}
                role="menuitem"
                aria-disabled={item.disabled || undefined}
                onClick={() => run(item)}
              >
                <span className="context-menu-gutter">{item.icon && <img className="context-menu-icon" src={item.icon} alt="" />}</span>
                <span className="context-menu-label">{item.disabled ? item.label : withAccel(item.label, item.hotkey)}</span>
                <span className="context-menu-tail">
                  {item.hotkey && !item.disabled && <span className="context-menu-hotkey">{item.hotkey.toUpperCase()}</span>}
                </span>
              </div>
            ),
          )}
        </div>
      </div>
    </BodyPortal>
  );
}
