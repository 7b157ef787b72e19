// Reading and writing the layouts of every page, with the two older stored forms read once.
import { cleanLayout, LAYOUT_VERSIONS, PAGE_IDS, type LayoutNode, type PageId } from "./layoutTree";

export const LAYOUTS_KEY = "nrv-layouts";
const OLDER_KEYS: { key: string; versions: Record<PageId, number> }[] = [
  { key: "nrv-layout-v4", versions: { revision: 1, organization: 3, administration: 2 } },
  { key: "nrv-layout-v3", versions: { revision: 1, organization: 2, administration: 1 } },
];

export type Layouts = Record<PageId, LayoutNode>;

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

function parse(text: string | null): unknown {
  if (text === null) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

// The stored versions and per-page layouts, from the current key or else the first older one that has them.
export function readStoredLayouts(read: (key: string) => string | null): { versions: Record<string, unknown>; layouts: Record<string, unknown> } | null {
  const current = parse(read(LAYOUTS_KEY));
  if (isObject(current) && isObject(current.versions) && isObject(current.layouts)) {
    return { versions: current.versions, layouts: current.layouts };
  }
  for (const older of OLDER_KEYS) {
    const layouts = parse(read(older.key));
    if (isObject(layouts) && !("type" in layouts)) return { versions: older.versions, layouts };
  }
  return null;
}

export function loadLayouts(read: (key: string) => string | null): Layouts {
  const stored = readStoredLayouts(read);
  const result = {} as Layouts;
  for (const page of PAGE_IDS) {
    const tree = stored?.versions[page] === LAYOUT_VERSIONS[page] && isObject(stored.layouts[page]) ? stored.layouts[page] : null;
    result[page] = cleanLayout(tree, page);
  }
  return result;
}

export function layoutsText(layouts: Layouts): string {
  return JSON.stringify({ versions: LAYOUT_VERSIONS, layouts });
}
