import type { ReactNode } from "react";

interface Props {
  id?: string;
  checked: boolean;
  onChange(checked: boolean): void;
  disabled?: boolean;
  dim?: boolean;
  children?: ReactNode;
}

export function CheckBox({ id, checked, onChange, disabled, dim, children }: Props) {
  return (
    <label className={`bl-check${dim ? " bl-check--dim" : ""}`}>
      <input id={id} type="checkbox" checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
      <span />
      {children}
    </label>
  );
}
