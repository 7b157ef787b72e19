// The build drive: three builds of the game for the platforms, nothing pending.
const GiB = 1024 ** 3;
const MiB = 1024 ** 2;
const builds = [
  { id: "b3", name: "Moon-win64-r1287.zip", platform: "windows", size: 3.4 * GiB, sha256: "3f".repeat(32), uploadedAt: "2026-06-16T17:20:00Z", uploaderName: "Bob Marsh" },
  { id: "b2", name: "Moon-mac-r1280.dmg", platform: "macos", size: 2.9 * GiB, sha256: "a1".repeat(32), uploadedAt: "2026-06-15T11:05:00Z", uploaderName: "Ada Lovelace" },
  { id: "b1", name: "Moon-linux-r1266.tar.gz", platform: "linux", size: 780 * MiB, sha256: "0c".repeat(32), uploadedAt: "2026-06-12T09:45:00Z", uploaderName: "Chen Wei" },
];
export const answers = {
  api: {
    "GET /api/builds": { status: 200, body: { builds, count: builds.length, bytes: builds.reduce((n, b) => n + b.size, 0), pending: null } },
  },
};
