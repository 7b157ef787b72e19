// The frame of the small confirmation dialogs. Escape is caught before any other handler and stops there,
// so a confirmation over a modal closes only the confirmation.
import { useEffect, useRef, type ReactNode } from "react";
import { BodyPortal } from "./BodyPortal";
import type { StateColour } from "./stateColours";
import { StatusIcon } from "./StatusIcon";

interface Props {
  variant: string;
  onDismiss(): void;
  title?: string;
  icon?: string;
  color?: StateColour;
  bare?: boolean;
  actions?: ReactNode;
  children?: ReactNode;
}

export function ConfirmShell({ variant, onDismiss, title, icon, color = "grey", bare, actions, children }: Props) {
  const dismiss = useRef(onDismiss);
  dismiss.current = onDismiss;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.stopImmediatePropagation();
      e.preventDefault();
      dismiss.current();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);
  return (
    <BodyPortal>
      <div className="nrv-confirm-overlay" onMouseDown={(e) => e.target === e.currentTarget && onDismiss()}>
        <div
          className={`nrv-confirm-dialog nrv-confirm-dialog--${variant}${bare ? " nrv-confirm-dialog--status" : ""}`}
          role="dialog"
          aria-modal="true"
          aria-label={title}
          onMouseDown={(e) => e.stopPropagation()}
        >
          {!bare && (
            <div className="nrv-confirm-titlebar">
              {icon && <StatusIcon icon={icon} color={color} className="nrv-confirm-icon" />}
              <span className="nrv-confirm-title">{title}</span>
            </div>
          )}
          <div className="nrv-confirm-body">{children}</div>
          <div className="nrv-confirm-actions">{actions}</div>
        </div>
      </div>
    </BodyPortal>
  );
}
