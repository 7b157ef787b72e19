// The team's devices and the files they have checked out in the project.
const ok = (body) => ({ status: 200, body });
export const answers = {
  api: {
    "GET /api/devices?all=true": ok({
      devices: [
        { id: "d1", name: "ada-desk", owner: "ada", lastSeenAt: "2026-06-17T08:29:00Z", locksHeld: 2, current: true },
        { id: "d2", name: "ada-laptop", owner: "ada", lastSeenAt: "2026-06-12T18:00:00Z", locksHeld: 0 },
        { id: "d3", name: "bob-rig", owner: "bob", lastSeenAt: "2026-06-17T08:25:00Z", locksHeld: 1 },
        { id: "d4", name: "chen-workstation", owner: "chen", lastSeenAt: "2026-06-16T23:40:00Z", locksHeld: 0 },
      ],
    }),
    "GET /api/projects/p%201/locks": ok({
      locks: [
        { path: "Content/Maps/Cave.umap", device: "d1" },
        { path: "Content/Characters/Dragon/Dragon_Rig.uasset", device: "d3" },
        { path: "Config/DefaultEngine.ini", device: "d1" },
      ],
    }),
  },
};
