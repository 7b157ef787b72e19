// A signed-in administrator of "Studio" with the organisation features on.
const ok = (body) => ({ status: 200, body });
export const answers = {
  api: {
    "GET /api/account": ok({ handle: "ada", displayName: "Ada Lovelace", role: "admin", hasAvatar: false, statusLine: "Painting skies", timezone: "Europe/Paris" }),
    "GET /api/preferences": ok({ name: "Studio", organizationEnabled: true }),
    "GET /api/admin/limits": ok({ storage: { warn: false } }),
    "PATCH /api/account": ok({}),
  },
  commands: {
    settings: { code: 0, ok: true, data: { allowUncheckedEdits: false }, error: null },
    "trust-policy": { code: 0, ok: true, data: { caDisabled: false }, error: null },
  },
  ops: { subscribe: { ok: true, data: null }, transfers: { ok: true, data: { active: [] } } },
};
