// The signal that a hosting limit was hit, so the limits are read again.
type Listener = () => void;

const listeners = new Set<Listener>();

export const LIMIT_CODES: readonly string[] = ["storage-limit", "disk-full", "admin-limit", "project-limit"];

export function isLimitCode(code: unknown): boolean {
  return typeof code === "string" && LIMIT_CODES.includes(code);
}

export function notifyLimitHit(): void {
  for (const l of [...listeners]) l();
}

export function onLimitHit(listener: Listener): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}
