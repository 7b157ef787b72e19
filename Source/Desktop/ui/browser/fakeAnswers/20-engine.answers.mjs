// An Unreal project in the workspace with the plug-in available to install.
export const answers = {
  backend: {
    engine_capabilities: { enabled: true, reason: null },
    engine_cli_status: { found: { path: "/usr/local/bin/norvane", version: "0.5.1" }, compatible: true, installDir: "/home/ada/.local/bin", shadowedBy: null },
    engine_status: {
      state: "available",
      reason: null,
      projects: [
        { engine: "unreal", root: "/work/game/Moon", name: "Moon", version: "5.4", supported: true, choice: "unreal-5.4", installed: null },
        { engine: "unity", root: "/work/game/Kart", name: "Kart", version: "2022.3", supported: true, choice: "unity", installed: null },
      ],
      bundledRelease: 7,
      choices: [
        { id: "unreal-5.4", label: "Unreal Engine 5.4", engine: "unreal" },
        { id: "unreal-5.3", label: "Unreal Engine 5.3", engine: "unreal" },
        { id: "unity", label: "Unity 2022.3 or later", engine: "unity" },
      ],
    },
    engine_plan: { checkout: 3, add: 14, delete: 2, revert: 0, ignoredOnly: false, blockers: [] },
  },
};
