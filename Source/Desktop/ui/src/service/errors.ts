// The value every failing page call rejects with: a plain object, never a bare text.
export interface PageError {
  message: string;
  code?: string;
  status?: number;
  body?: unknown;
  retryAfter?: number;
  devices?: unknown;
  expected?: string;
  fingerprint?: string;
  exit?: number;
  data?: unknown;
  // Set when the failure is shown as a page-wide notice; panels then show nothing for it.
  general?: boolean;
  [key: string]: unknown;
}

// The text of a rejection that may be a string, an error object or anything else.
export function rejectionText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason && typeof reason === "object" && typeof (reason as { message?: unknown }).message === "string") {
    return (reason as { message: string }).message;
  }
  return String(reason);
}

export function isPageError(value: unknown): value is PageError {
  return typeof value === "object" && value !== null && typeof (value as { message?: unknown }).message === "string";
}
