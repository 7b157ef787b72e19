// The project's history: a page of revisions by the team, and the details of the newest one.
const ok = (body) => ({ status: 200, body });
const who = ["ada", "bob", "chen", "dana", "bob", "ada"];
const words = [
  "Cave level: lighting pass and new stalactite meshes",
  "Dragon rig: fixed wing bones",
  "Localisation strings for the menus",
  "Blocked out the moon base interior",
  "Dragon idle animation",
  "Raised the texture budget for consoles",
];
const revisions = Array.from({ length: 24 }, (_, i) => ({
  number: 1287 - i,
  author: who[i % who.length],
  at: new Date(Date.parse("2026-06-17T08:10:00Z") - i * 5.5 * 3600 * 1000).toISOString(),
  description: words[i % words.length],
}));
export const answers = {
  api: {
    "GET /api/projects/p%201/log?limit=50": ok({ revisions }),
    "GET /api/projects/p%201/revisions/1287": ok({
      ...revisions[0],
      changes: [
        { seq: 1, op: "edit", path: "Content/Maps/Cave.umap" },
        { seq: 2, op: "add", path: "Content/Meshes/Stalactite_03.uasset" },
        { seq: 3, op: "add", path: "Content/Meshes/Stalactite_04.uasset" },
        { seq: 4, op: "rename", path: "Content/Lighting/CaveFill.uasset" },
        { seq: 5, op: "delete", path: "Content/Lighting/Old_CaveFill.uasset" },
      ],
      more: false,
    }),
  },
};
