// The panels' titles, icons and icon classes, shared by the panel frames and the Windows menu.
export type PanelId = "repo" | "history" | "console" | "availability" | "members" | "builds" | "admin" | "devices";

export const PANEL_TITLES: Record<PanelId, string> = {
  repo: "Repository",
  history: "History",
  console: "Console",
  availability: "Availability",
  members: "Members",
  builds: "Build Drive",
  admin: "Administration",
  devices: "Device Management",
};

export const PANEL_ICONS: Record<PanelId, string> = {
  repo: "assets/disk.svg",
  history: "assets/history.svg",
  console: "assets/console.svg",
  availability: "assets/calendar.svg",
  members: "assets/organization.svg",
  builds: "assets/compressed.svg",
  admin: "assets/fingerprint.svg",
  devices: "assets/account.svg",
};

export const PANEL_ICON_CLASSES: Record<PanelId, string | null> = {
  repo: "panel-icon--filetree",
  history: "panel-icon--history",
  console: null,
  availability: "panel-icon--availability",
  members: "panel-icon--members",
  builds: "panel-icon--builds",
  admin: "panel-icon--server",
  devices: "panel-icon--users",
};
