// The administration panel's categories: the server's preferences, its people, projects with members and
// invite codes, backups and storage use.
const ok = (body) => ({ status: 200, body });
const GiB = 1024 ** 3;
const MiB = 1024 ** 2;
export const answers = {
  api: {
    "GET /api/preferences": ok({
      name: "Studio",
      defaultTimezone: "Europe/Paris",
      requireDescriptions: true,
      enforceSafeNaming: true,
      inviteCodesEnabled: true,
      maxDevicesPerUser: 3,
      onlineWindowSeconds: 120,
      organizationEnabled: true,
      membersScope: "server",
      availabilityScope: "server",
      webPortalEnabled: false,
    }),
    "GET /api/admin/users": ok({
      users: [
        { handle: "ada", displayName: "Ada Lovelace", role: "admin", removed: false, devices: 2 },
        { handle: "bob", displayName: "Bob Marsh", role: "member", removed: false, devices: 1 },
        { handle: "chen", displayName: "Chen Wei", role: "member", removed: false, devices: 1 },
        { handle: "dana", displayName: "Dana Okafor", role: "member", removed: false, devices: 0 },
        { handle: "eli", displayName: "Eli Brandt", role: "member", removed: true, devices: 0 },
      ],
    }),
    "GET /api/admin/projects": ok({
      projects: [
        { id: "p 1", name: "Game", headRevision: 1287, bytes: 48 * GiB, members: 4 },
        { id: "p2", name: "Tools", headRevision: 64, bytes: 310 * MiB, members: 2 },
      ],
    }),
    "GET /api/admin/projects/p%201/members": ok({ members: ["ada", "bob", "chen", "dana"] }),
    "GET /api/admin/projects/p2/members": ok({ members: ["ada", "chen"] }),
    "GET /api/admin/projects/p%201/invites": ok({ permanent: "K7QM2XPA9RTE", temporary: "HV4NW8CZ" }),
    "GET /api/admin/projects/p2/invites": ok({ permanent: "D3FJ6LUB5YGS" }),
    "GET /api/admin/backups": ok({
      backups: [
        { name: "Game-2026-06-16", projectName: "Game", size: 41 * GiB, createdAt: "2026-06-16T02:00:00Z", verifiedAt: "2026-06-16T03:10:00Z" },
        { name: "Game-2026-06-09", projectName: "Game", size: 39 * GiB, createdAt: "2026-06-09T02:00:00Z" },
        { name: "Tools-before-cleanup", projectName: "Tools", size: 280 * MiB, createdAt: "2026-06-01T15:42:00Z", origin: "uploaded" },
      ],
    }),
    "GET /api/jobs": ok({ jobs: [] }),
    "GET /api/admin/stats": ok({
      storage: "disk",
      limitBytes: 0,
      totalBytes: 120 * GiB + 310 * MiB,
      freeBytes: 380 * GiB - 310 * MiB,
      buildsBytes: 12 * GiB,
      backupsBytes: 60 * GiB,
      projects: [
        { name: "Game", bytes: 48 * GiB, files: 18420, revisions: 1287 },
        { name: "Tools", bytes: 310 * MiB, files: 212, revisions: 64 },
      ],
    }),
  },
};
