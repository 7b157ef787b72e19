// The signed-in server's projects, one of them linked to the workspace.
export const answers = {
  commands: {
    projects: {
      code: 0,
      ok: true,
      data: {
        projects: [
          { id: "p 1", name: "Game", memberCount: 4, headRevision: 1287 },
          { id: "p2", name: "Tools", memberCount: 2, headRevision: 64 },
        ],
      },
      error: null,
    },
  },
};
