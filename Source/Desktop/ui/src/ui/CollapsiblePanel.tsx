// A folding section whose state survives restarts (the folded ids under "nrv-admin-closed").
import { useState, type ReactNode } from "react";
import { readStored, writeStored } from "../state/storage";

export const FOLDED_KEY = "nrv-admin-closed";

export function readFolded(): Set<string> {
  try {
    const parsed: unknown = JSON.parse(readStored(FOLDED_KEY) ?? "[]");
    return new Set(Array.isArray(parsed) ? parsed.filter((v): v is string => typeof v === "string") : []);
  } catch {
    return new Set();
  }
}

interface Props {
  id: string;
  title: string;
  sub?: ReactNode;
  children?: ReactNode;
  // Told after each fold or unfold, with whether the section is now open.
  onToggle?(open: boolean): void;
}

export function CollapsiblePanel({ id, title, sub, children, onToggle }: Props) {
  const [open, setOpen] = useState(() => !readFolded().has(id));
  const toggle = () => {
    const folded = readFolded();
    if (open) folded.add(id);
    else folded.delete(id);
    writeStored(FOLDED_KEY, JSON.stringify([...folded]));
    setOpen(!open);
    onToggle?.(!open);
  };
  return (
    <section className="bl-panel" aria-label={title}>
      <button type="button" className="bl-panel-head" aria-expanded={open} onClick={toggle}>
        <img src={open ? "assets/arrow_down.svg" : "assets/arrow_right.svg"} alt="" />
        <span>{title}</span>
        {sub !== undefined && <span className="bl-panel-sub">{sub}</span>}
        <span className="bl-grip">::::</span>
      </button>
      {open && <div className="bl-panel-body">{children}</div>}
    </section>
  );
}
