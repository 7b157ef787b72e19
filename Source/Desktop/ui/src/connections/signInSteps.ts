// The service's answers the sign-in steps read.

export interface ProbeAnswer {
  origin: string;
  trust: "unknown" | "trusted" | "changed" | string;
  fingerprint?: string;
  subject?: string;
  notBefore?: string;
  notAfter?: string;
  expected?: string;
  info?: { needsSetup?: boolean; [key: string]: unknown } | null;
}

export interface LimitDevice {
  id: string;
  name: string;
  locksHeld?: number;
}

export type SignInStep =
  | null
  | { kind: "trust"; probe: ProbeAnswer }
  | { kind: "changed"; probe: ProbeAnswer }
  | { kind: "setup"; origin: string }
  | { kind: "devices"; origin: string; devices: LimitDevice[] };

export const DEFAULT_WAIT_SECONDS = 30;

export function waitSeconds(retryAfter: unknown): number {
  return typeof retryAfter === "number" && retryAfter > 0 ? Math.ceil(retryAfter) : DEFAULT_WAIT_SECONDS;
}
