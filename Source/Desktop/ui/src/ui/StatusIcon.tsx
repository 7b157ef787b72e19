// A square tinted in a state colour, shaped by the icon's drawing used as a mask.
import type { StateColour } from "./stateColours";

export function StatusIcon({ icon, color, className }: { icon: string; color: StateColour; className?: string }) {
  const mask = `url("${icon}")`;
  return (
    <span
      className={`status-icon status-icon--${color}${className ? ` ${className}` : ""}`}
      style={{ maskImage: mask, WebkitMaskImage: mask }}
      aria-hidden="true"
    />
  );
}
