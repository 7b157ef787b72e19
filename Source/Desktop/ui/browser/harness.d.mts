import type { Browser, BrowserContext, Page } from "playwright-core";
import type { Server } from "node:http";
export function pageDir(): string;
export function serve(dir: string): Promise<{ server: Server; url: string }>;
export function launch(): Promise<Browser>;
export function openPage(
  browser: Browser,
  url: string,
  scenario: unknown,
  storage?: Record<string, string>,
  viewport?: { width: number; height: number },
  options?: { timezoneId?: string; fixedTime?: Date | string | number; userAgent?: string },
): Promise<{ context: BrowserContext; page: Page; errors: string[] }>;
export const SERVER: string;
export function welcome(overrides?: Record<string, unknown>): Record<string, unknown>;
export function connectedScenario(options?: {
  name?: string;
  role?: string;
  organizationEnabled?: boolean;
  welcomeValue?: unknown;
}): Record<string, any>;
