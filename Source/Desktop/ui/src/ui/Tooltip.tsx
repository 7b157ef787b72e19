// A tip shown after 550 ms of hovering, at the pointer position noted last.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { BodyPortal } from "./BodyPortal";
import { tooltipPlacement } from "./tooltipPlacement";

export const TOOLTIP_DELAY_MS = 550;

interface Props {
  title?: string;
  text?: string;
  code?: string;
  disabled?: boolean;
  inline?: boolean;
  children?: ReactNode;
}

export function Tooltip({ title, text, code, disabled = false, inline = false, children }: Props) {
  const [shownAt, setShownAt] = useState<{ left: number; top: number } | null>(null);
  const pointer = useRef({ x: 0, y: 0 });
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const empty = !title && !text && !code;

  const cancel = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    setShownAt(null);
  };

  useEffect(() => {
    if (disabled) cancel();
  }, [disabled]);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);

  const handlers = {
    onMouseEnter: (e: React.MouseEvent) => {
      if (empty || disabled) return;
      pointer.current = { x: e.clientX, y: e.clientY };
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => {
        timer.current = null;
        setShownAt(tooltipPlacement(pointer.current.x, pointer.current.y, window.innerWidth, window.innerHeight));
      }, TOOLTIP_DELAY_MS);
    },
    onMouseMove: (e: React.MouseEvent) => {
      pointer.current = { x: e.clientX, y: e.clientY };
    },
    onMouseLeave: cancel,
    onMouseDown: cancel,
  };

  const tip = shownAt && !empty && !disabled && (
    <BodyPortal>
      <div className="dk-tip" role="tooltip" style={{ left: shownAt.left, top: shownAt.top }}>
        {title && <div>{title}</div>}
        {text && <div className="dk-tip-sub">{text}</div>}
        {code && <code>{code}</code>}
      </div>
    </BodyPortal>
  );

  return inline ? (
    <span className="dk-tipwrap" {...handlers}>
      {children}
      {tip}
    </span>
  ) : (
    <span style={{ display: "contents" }} {...handlers}>
      {children}
      {tip}
    </span>
  );
}
