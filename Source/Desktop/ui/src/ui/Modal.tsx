// The app's modal dialog: Escape, a press on the dimmed backdrop or the close button close it.
import { useEffect, useId, useRef, type ReactNode } from "react";
import { BodyPortal } from "./BodyPortal";
import { usePageHold } from "./pageInert";
import { useFocusReturn } from "./useFocusReturn";

interface Props {
  title: string;
  icon?: string;
  onClose(): void;
  footer?: ReactNode;
  className?: string;
  overlay?: ReactNode;
  children?: ReactNode;
}

const openModals: object[] = [];

export function Modal({ title, icon, onClose, footer, className, overlay, children }: Props) {
  const titleId = useId();
  const dialog = useRef<HTMLDivElement>(null);
  useFocusReturn(dialog);
  usePageHold();
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    // Only the modal opened last answers Escape, so a dialog over a dialog closes alone.
    const me = {};
    openModals.push(me);
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && openModals[openModals.length - 1] === me) close.current();
    };
    document.addEventListener("keydown", onKey);
    return () => {
      openModals.splice(openModals.indexOf(me), 1);
      document.removeEventListener("keydown", onKey);
    };
  }, []);
  return (
    <BodyPortal>
      <div className="app-modal-overlay" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
        <div
          ref={dialog}
          className={`app-modal${className ? ` ${className}` : ""}`}
          role="dialog"
          aria-modal="true"
          aria-labelledby={titleId}
          onMouseDown={(e) => e.stopPropagation()}
        >
          <div className="app-modal-titlebar">
            {icon && <img className="app-modal-titlebar-icon" src={icon} alt="" />}
            <span className="app-modal-title" id={titleId}>
              {title}
            </span>
            <button type="button" className="app-modal-close" aria-label="Close" onClick={onClose}>
              <img src="assets/close.svg" alt="" />
            </button>
          </div>
          <div className="app-modal-body">{children}</div>
          {footer !== undefined && <div className="app-modal-footer">{footer}</div>}
          {overlay}
        </div>
      </div>
    </BodyPortal>
  );
}
