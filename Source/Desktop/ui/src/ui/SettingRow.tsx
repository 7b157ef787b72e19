import type { ReactNode } from "react";
import { Tooltip } from "./Tooltip";

interface Props {
  label: ReactNode;
  htmlFor?: string;
  changed?: boolean;
  gap?: boolean;
  top?: boolean;
  tip?: { title?: string; text?: string; code?: string };
  children?: ReactNode;
}

export function SettingRow({ label, htmlFor, changed, gap, top, tip, children }: Props) {
  const classes = ["bl-row", changed && "bl-row--changed", gap && "bl-row--gap", top && "bl-row--top"].filter(Boolean).join(" ");
  const row = (
    <div className={classes}>
      {htmlFor ? (
        <label className="bl-row-label" htmlFor={htmlFor}>
          {label}
        </label>
      ) : (
        <span className="bl-row-label">{label}</span>
      )}
      <div className="bl-row-widget">{children}</div>
      <span />
    </div>
  );
  return tip ? <Tooltip {...tip}>{row}</Tooltip> : row;
}
