// Members with online states, their free hours and a week of meetings (week 1, from Monday 15 June 2026).
const ok = (body) => ({ status: 200, body });
const members = [
  { handle: "ada", displayName: "Ada Lovelace", hasAvatar: false, role: "admin", online: true, statusLine: "Painting skies", timezone: "Europe/Paris" },
  { handle: "bob", displayName: "Bob Marsh", hasAvatar: false, role: "member", online: true, statusLine: "Rigging the dragon for the cave level, then lunch", timezone: "America/New_York" },
  { handle: "chen", displayName: "Chen Wei", hasAvatar: false, role: "member", online: true, statusLine: null, timezone: "Asia/Shanghai" },
  { handle: "dana", displayName: "Dana Okafor", hasAvatar: false, role: "member", online: false, statusLine: "On holiday until Monday", timezone: "Africa/Lagos" },
  { handle: "eli", displayName: "Eli Brandt", hasAvatar: false, role: "member", online: false, statusLine: null, timezone: null },
];
// Hour numbers since Monday 00:00 UTC.
const range = (from, to) => Array.from({ length: to - from }, (_, i) => from + i);
const workdays = (start, end) => [0, 1, 2, 3, 4].flatMap((d) => range(d * 24 + start, d * 24 + end));
export const answers = {
  api: {
    "GET /api/members": ok({ members }),
    "GET /api/members?project=p%201": ok({ members }),
    "GET /api/availability": ok({
      people: [
        { handle: "ada", slots: workdays(7, 15) },
        { handle: "bob", slots: workdays(13, 21) },
        { handle: "chen", slots: workdays(1, 9) },
        { handle: "dana", slots: workdays(8, 12) },
        { handle: "eli", slots: range(30, 38) },
      ],
    }),
    "PUT /api/availability": ok({}),
    "GET /api/meetings": ok({
      meetings: [
        { id: "m1", proposer: "ada", subject: "Sprint review", startsAt: "2026-06-16T12:00:00Z", endsAt: "2026-06-16T14:00:00Z" },
        { id: "m2", proposer: "bob", subject: "Cave level walkthrough with the whole team", startsAt: "2026-06-18T13:00:00Z", endsAt: "2026-06-18T14:00:00Z" },
        { id: "m3", proposer: "ada", subject: "Late build check", startsAt: "2026-06-19T20:00:00Z", endsAt: "2026-06-19T22:00:00Z" },
      ],
    }),
    "POST /api/meetings": ok({}),
  },
};
