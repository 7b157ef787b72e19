import { useEffect, useRef } from "react";
import { ConfirmShell } from "./ConfirmShell";
import type { StateColour } from "./stateColours";

export interface ChoiceOption {
  label: string;
  action(): void;
  primary?: boolean;
  danger?: boolean;
}

// Button classes: marks are kept when any option has one; a single option is primary; otherwise all neutral.
export function choiceButtonClasses(options: ChoiceOption[]): string[] {
  const marked = options.some((o) => o.primary || o.danger);
  return options.map((o) => {
    if (marked) return `nrv-btn${o.danger ? " nrv-btn--danger" : ""}${o.primary ? " nrv-btn--primary" : ""}`;
    return options.length === 1 ? "nrv-btn nrv-btn--primary" : "nrv-btn nrv-btn--neutral";
  });
}

interface Props {
  icon?: string;
  color?: StateColour;
  title?: string;
  text?: string;
  options: ChoiceOption[];
  onDismiss(): void;
}

export function ChoiceDialog({ icon, color = "grey", title, text, options, onDismiss }: Props) {
  const first = useRef<HTMLButtonElement>(null);
  useEffect(() => first.current?.focus(), []);
  const classes = choiceButtonClasses(options);
  return (
    <ConfirmShell
      variant="info"
      onDismiss={onDismiss}
      title={title}
      icon={icon}
      color={color}
      actions={options.map((o, i) => (
        <button key={i} type="button" ref={i === 0 ? first : undefined} className={classes[i]} onClick={o.action}>
          {o.label}
        </button>
      ))}
    >
      {text && <p className="nrv-confirm-text">{text}</p>}
    </ConfirmShell>
  );
}
