// A button that opens a menu under it; an entry with a checked state shows as a radio entry.
import { useEffect, useRef, useState } from "react";

export interface MenuEntry {
  label: string;
  icon?: string;
  checked?: boolean;
  run(): void;
}

interface Props {
  label: string;
  icon?: string;
  entries: MenuEntry[];
  disabled?: boolean;
  alignRight?: boolean;
}

export function MenuButton({ label, icon, entries, disabled, alignRight }: Props) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    if (disabled) setOpen(false);
  }, [disabled]);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (!box.current?.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && setOpen(false);
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);
  return (
    <span className="dk-menuwrap" ref={box}>
      <button type="button" className="dk-btn" disabled={disabled} aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        {icon && <img className="dk-icon" src={icon} alt="" />}
        {label}
      </button>
      {open && (
        <div className="dk-menu" role="menu" style={alignRight ? { right: 0 } : { left: 0 }}>
          {entries.map((entry) => (
            <button
              key={entry.label}
              type="button"
              role={entry.checked === undefined ? "menuitem" : "menuitemradio"}
              aria-checked={entry.checked}
              onClick={() => {
                setOpen(false);
                entry.run();
              }}
            >
              {entry.icon && <img className="dk-icon" src={entry.icon} alt="" />}
              {entry.label}
            </button>
          ))}
        </div>
      )}
    </span>
  );
}
