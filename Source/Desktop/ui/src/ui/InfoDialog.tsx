import { useEffect, useRef } from "react";
import { ConfirmShell } from "./ConfirmShell";
import type { StateColour } from "./stateColours";
import { StatusIcon } from "./StatusIcon";

interface Props {
  icon?: string;
  color?: StateColour;
  title?: string;
  text?: string;
  chip?: string;
  onClose(): void;
  variant?: string;
}

export function InfoDialog({ icon, color = "grey", title, text, chip, onClose, variant = "info" }: Props) {
  const okay = useRef<HTMLButtonElement>(null);
  useEffect(() => okay.current?.focus(), []);
  return (
    <ConfirmShell
      variant={variant}
      onDismiss={onClose}
      title={title}
      icon={icon}
      color={color}
      bare={chip !== undefined}
      actions={
        <button type="button" ref={okay} className="nrv-btn nrv-btn--primary" onClick={onClose}>
          Okay
        </button>
      }
    >
      {chip !== undefined && (
        <div className="nrv-chip-demo">
          {icon && <StatusIcon icon={icon} color={color} className="nrv-chip-demo-icon" />}
          <span className={`nrv-chip-demo-label status-text--${color}`}>{chip}</span>
        </div>
      )}
      {text && <p className="nrv-confirm-text">{text}</p>}
    </ConfirmShell>
  );
}
