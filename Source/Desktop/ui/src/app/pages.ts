// The page's three pages and what each needs before it can show its panels.
import type { PageId } from "../layout/layoutTree";

export interface PageInfo {
  id: PageId;
  label: string;
  icon: string;
  tabClass: string;
  scope: "workspace" | "server";
}

export const PAGES: readonly PageInfo[] = [
  { id: "revision", label: "Revision Control", icon: "assets/revisioncontrol.svg", tabClass: "menu-tab-btn--revision", scope: "workspace" },
  { id: "organization", label: "Organization", icon: "assets/organization.svg", tabClass: "menu-tab-btn--organization", scope: "server" },
  { id: "administration", label: "Administration", icon: "assets/fingerprint.svg", tabClass: "menu-tab-btn--administration", scope: "server" },
];

export function pageNeedsConnection(page: string, signedIn: boolean, hasWorkspace: boolean): boolean {
  if (!signedIn) return true;
  const scope = PAGES.find((p) => p.id === page)?.scope ?? "workspace";
  return scope === "workspace" && !hasWorkspace;
}

export function allowedPages(signedIn: boolean, organizationEnabled: boolean, isAdmin: boolean): PageId[] {
  return PAGES.filter(
    (p) => p.id === "revision" || (p.id === "organization" && signedIn && organizationEnabled) || (p.id === "administration" && signedIn && isAdmin),
  ).map((p) => p.id);
}

// The page a signed-in session must leave for `revision`, or the page itself.
export function guardedPage(page: PageId, signedIn: boolean, organizationEnabled: boolean, isAdmin: boolean): PageId {
  if (!signedIn) return page;
  if (page === "administration" && !isAdmin) return "revision";
  if (page === "organization" && !organizationEnabled) return "revision";
  return page;
}
