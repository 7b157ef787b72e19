// How the connection dialogs write handles and server addresses.

// Handles are written with a leading "@".
export function normaliseHandle(text: string): string {
  const trimmed = text.trim();
  return trimmed === "" || trimmed.startsWith("@") ? trimmed : `@${trimmed}`;
}

// A server origin as a person types it: without "http://" or "https://".
export function hostWithoutScheme(origin: string | null | undefined): string {
  return (origin ?? "").replace(/^https?:\/\//i, "");
}
