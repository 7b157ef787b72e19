// The frame of the small confirmation dialogs. Escape is caught before any other handler and stops there,
// so a confirmation over a modal closes only the confirmation; of several confirmations, the one opened
// last answers it.
import { useEffect, useRef, type ReactNode } from "react";
import { BodyPortal } from "./BodyPortal";
import { useFocusReturn } from "./useFocusReturn";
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

const openShells: object[] = [];

export function ConfirmShell({ variant, onDismiss, title, icon, color = "grey", bare, actions, children }: Props) {
  const dismiss = useRef(onDismiss);
  const dialog = useRef<HTMLDivElement>(null);
  useFocusReturn(dialog);
  dismiss.current = onDismiss;
  useEffect(() => {
    const me = {};
    openShells.push(me);
    const onKey = (e: KeyboardEvent) => {
      // A shell under another lets the key pass on to the one on top, which stops it.
      if (e.key !== "Escape" || openShells[openShells.length - 1] !== me) return;
      e.stopImmediatePropagation();
      e.preventDefault();
      dismiss.current();
    };
    window.addEventListener("keydown", onKey, true);
    return () => {
      openShells.splice(openShells.indexOf(me), 1);
      window.removeEventListener("keydown", onKey, true);
    };
  }, []);
  return (
    <BodyPortal>
      <div className="nrv-confirm-overlay" onMouseDown={(e) => e.target === e.currentTarget && onDismiss()}>
        <div
          ref={dialog}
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
