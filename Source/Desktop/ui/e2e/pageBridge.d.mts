import type { Browser, Page } from "playwright-core";
import type { Person } from "./studio.mjs";
export function openBridgedPage(
  browser: Browser,
  url: string,
  person: Person,
  version: string,
  options?: { shell?: Record<string, unknown>; storage?: Record<string, string>; viewport?: { width: number; height: number } },
): Promise<{ page: Page; errors: string[]; replies: { op: any; reply: any }[]; setShell(name: string, answer: unknown): Promise<void>; close(): Promise<void> }>;
