// The administration categories, in their side-bar groups, and the remembered choice.
import { readStored } from "../state/storage";

export type AdminCategoryId = "server" | "users" | "devices" | "projects" | "backups" | "storage";

export interface AdminCategory {
  id: AdminCategoryId;
  label: string;
  icon: string;
}

export const ADMIN_CATEGORY_KEY = "nrv-admin-category";

export const ADMIN_CATEGORY_GROUPS: readonly (readonly AdminCategory[])[] = [
  [{ id: "server", label: "Server", icon: "settings" }],
  [
    { id: "users", label: "Users", icon: "account" },
    { id: "devices", label: "Devices", icon: "disk" },
  ],
  [{ id: "projects", label: "Projects", icon: "repo" }],
  [
    { id: "backups", label: "Backups", icon: "restore" },
    { id: "storage", label: "Storage", icon: "servers" },
  ],
];

export const ADMIN_CATEGORIES: readonly AdminCategory[] = ADMIN_CATEGORY_GROUPS.flat();

export function isAdminCategory(value: unknown): value is AdminCategoryId {
  return ADMIN_CATEGORIES.some((c) => c.id === value);
}

export function storedAdminCategory(read: (key: string) => string | null = readStored): AdminCategoryId {
  try {
    const stored = read(ADMIN_CATEGORY_KEY);
    return isAdminCategory(stored) ? stored : "server";
  } catch {
    return "server";
  }
}
