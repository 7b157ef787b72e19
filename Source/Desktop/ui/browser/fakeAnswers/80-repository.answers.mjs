// The workspace's files: two game projects and shared folders, with a file in every state both at the top,
// where their chips show, and inside the folded folders, whose tallies count them.
const KiB = 1024;
const MiB = 1024 ** 2;
// Hours before Wednesday 17 June 2026, 10:30 in Berlin.
const ago = (hours) => Date.parse("2026-06-17T08:30:00Z") - hours * 3600 * 1000;
let n = 0;
const file = (path, state = "upToDate", { detail = null, local = true, revision = 40, size = 24 * KiB, hours = 30 } = {}) => ({
  path,
  state,
  detail,
  local,
  revision,
  size,
  modifiedMs: local ? ago(hours) : null,
  hash: `h${++n}`,
});
const added = { revision: null };

const files = [
  // At the top: one file in each state.
  file("README.md", "upToDate", { size: 6 * KiB, hours: 200 }),
  file("CHANGELOG.md", "modified", { size: 18 * KiB, hours: 2 }),
  file("Build.sh", "outdated", { detail: { headRevision: 1285, withChanges: false }, size: 3 * KiB, hours: 96 }),
  file("Game.code-workspace", "checkedOutByMe", { detail: { modified: true }, size: 2 * KiB, hours: 1 }),
  file("TODO.txt", "notAdded", { ...added, size: 900, hours: 0.5 }),
  file("CONTRIBUTING.md", "markedForAdd", { ...added, size: 4 * KiB, hours: 5 }),
  file("RELEASING.md", "movedHere", { detail: { from: "Docs/RELEASING.md" }, size: 5 * KiB, hours: 3 }),
  file("Docs/RELEASING.md", "movedAway", { detail: { to: "RELEASING.md" }, local: false }),
  file("Cover: final.png", "namingIssue", { ...added, detail: { reason: "it uses “:”, which Windows does not allow" }, size: 2.4 * MiB, hours: 8 }),
  file("Splash.png", "lockedByOther", { detail: { holderDisplayName: "Bob Marsh" }, size: 1.2 * MiB, hours: 50 }),
  file("Icon.png", "lockedByMeElsewhere", { detail: { deviceName: "ada-laptop" }, size: 96 * KiB, hours: 120 }),
  file("Notes.txt", "markedForDelete", { local: false }),
  // The Unreal project: work in progress of several kinds, folded.
  file("Moon/Moon.uproject", "upToDate", { size: 2 * KiB, hours: 400 }),
  file("Moon/Config/DefaultEngine.ini", "checkedOutByMe", { detail: { modified: false }, size: 9 * KiB, hours: 26 }),
  file("Moon/Content/Maps/Cave.umap", "checkedOutByMe", { detail: { modified: true }, size: 84 * MiB, hours: 0.2 }),
  file("Moon/Content/Maps/Base.umap", "outdated", { detail: { headRevision: 1287, withChanges: true }, size: 61 * MiB, hours: 20 }),
  file("Moon/Content/Meshes/Stalactite_03.uasset", "markedForAdd", { ...added, size: 3.1 * MiB, hours: 4 }),
  file("Moon/Content/Meshes/Stalactite_04.uasset", "notAdded", { ...added, size: 3.3 * MiB, hours: 4 }),
  file("Moon/Content/Characters/Dragon/Dragon_Rig.uasset", "lockedByOther", { detail: { holderDisplayName: "Bob Marsh" }, size: 22 * MiB, hours: 70 }),
  file("Moon/Content/Lighting/CaveFill.uasset", "movedHere", { detail: { from: "Moon/Content/Lighting/Old_CaveFill.uasset" }, size: 640 * KiB, hours: 6 }),
  file("Moon/Content/Lighting/Old_CaveFill.uasset", "movedAway", { detail: { to: "Moon/Content/Lighting/CaveFill.uasset" }, local: false }),
  file("Moon/Content/Lighting/Sun.uasset", "markedForDelete", { local: false }),
  file("Moon/Content/UI/Menu.uasset", "modified", { size: 1.8 * MiB, hours: 7 }),
  // The Unity project: a few changes.
  file("Kart/Assets/Kart.unity", "upToDate", { size: 12 * MiB, hours: 300 }),
  file("Kart/Assets/Wheels.prefab", "modified", { size: 44 * KiB, hours: 9 }),
  file("Kart/Assets/Track 2 .asset", "namingIssue", { ...added, detail: { reason: "its name ends with a space" }, size: 510 * KiB, hours: 12 }),
  // Shared sound, all up to date.
  file("Shared/Audio/Theme.ogg", "upToDate", { size: 5.6 * MiB, hours: 500 }),
  file("Shared/Audio/Wind.ogg", "upToDate", { size: 2.2 * MiB, hours: 500 }),
];

const folders = ["Moon", "Moon/Config", "Moon/Content", "Moon/Content/Maps", "Moon/Content/Meshes", "Moon/Content/Characters", "Moon/Content/Characters/Dragon", "Moon/Content/Lighting", "Moon/Content/UI", "Kart", "Kart/Assets", "Shared", "Shared/Audio", "Scratch"];

export const answers = {
  ops: { tree: { ok: true, data: { files, folders, ignoredFolders: [], cursor: 1, watchError: null } } },
};
