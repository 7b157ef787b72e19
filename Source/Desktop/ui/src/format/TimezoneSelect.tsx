import type { SelectHTMLAttributes } from "react";
import { TIMEZONES, timezoneLabel } from "./timezones";

type Props = Omit<SelectHTMLAttributes<HTMLSelectElement>, "value" | "onChange"> & {
  value: string | null | undefined;
  onChange(zone: string): void;
};

export function TimezoneSelect({ value, onChange, className, ...rest }: Props) {
  const known = typeof value === "string" && TIMEZONES.includes(value);
  return (
    <select {...rest} className={className} value={known ? value : ""} onChange={(e) => onChange(e.target.value)}>
      {!known && (
        <option value="" disabled>
          Select a timezone…
        </option>
      )}
      {TIMEZONES.map((z) => (
        <option key={z} value={z}>
          {timezoneLabel(z)}
        </option>
      ))}
    </select>
  );
}
