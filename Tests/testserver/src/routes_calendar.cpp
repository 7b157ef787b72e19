// Availability (the hours of the week people marked free) and meetings.
#include "accounts.h"
#include "routes.h"
#include "server.h"

#include <algorithm>

namespace testserver {

namespace {

// 7 days of 24 hours, so valid hours run from 0 to 167.
constexpr int kHoursPerWeek = 168;

struct Meeting {
  std::string id, proposer, subject;  // proposer: the account key
  std::int64_t starts_ms = 0, ends_ms = 0;
};
// The field names are the keys of the saved JSON. A missing key takes the field's default, so a
// new field can still read old data, but renaming a field loses its saved values.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Meeting, id, proposer, subject, starts_ms, ends_ms)

struct Calendar {
  std::map<std::string, std::vector<int>> slots;  // account key -> hours of the week, ascending
  std::map<std::string, Meeting> meetings;
  // Saved along with the meetings, so an id is not given out again: after "m3" is deleted, the
  // next meeting is still "m4".
  std::uint64_t next_meeting = 1;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Calendar, slots, meetings, next_meeting)

Calendar& calendar(Call& call) {
  return call.state.section<Calendar>("calendar");
}

Expected organization_on(const Call& call) {
  if (!call.state.prefs.organization_enabled)
    return fail(403, "not-enabled", "Organization features are turned off on this server.");
  return {};
}

std::string handle_for(State& state, const std::string& owner) {
  // Meetings store the account key, so a changed handle shows up at once. If the account is gone,
  // the key itself is shown.
  const Account* a = state.account(owner);
  return a ? a->handle : owner;
}

json meeting_json(State& state, const Meeting& m) {
  return {{"id", m.id},
          {"proposer", handle_for(state, m.proposer)},
          {"subject", m.subject},
          {"startsAt", rfc3339(from_unix_ms(m.starts_ms))},
          {"endsAt", rfc3339(from_unix_ms(m.ends_ms))}};
}

ExpectedOr<std::int64_t> time_of(const json& body, std::string_view key) {
  auto text = need_string(body, key);
  if (!text) return std::unexpected(text.error());
  auto ms = parse_rfc3339_ms(*text);
  if (!ms) return fail(400, "bad-time", "\"" + std::string(key) + "\" must be an ISO 8601 date and time.");
  return *ms;
}

// Applies the keys of a meeting body that are present; all three are needed for a new meeting.
Expected apply_meeting(const json& body, Meeting& m, bool all_needed) {
  // Fields are written to m as they are read, so a refused body can leave it half changed. Callers
  // must pass a new meeting or a copy, not the stored one.
  for (const char* key : {"subject", "startsAt", "endsAt"}) {
    if (!body.contains(key)) {
      if (all_needed) return fail(400, "bad-request", std::string("The request needs \"") + key + "\".");
      // In a patch, an absent key keeps the value m already has.
      continue;
    }
    if (std::string_view(key) == "subject") {
      auto subject = need_string(body, key);
      if (!subject) return std::unexpected(subject.error());
      if (trim(*subject).empty()) return fail(400, "bad-request", "A meeting needs a subject.");
      m.subject = *subject;
      continue;
    }
    auto ms = time_of(body, key);
    if (!ms) return std::unexpected(ms.error());
    (std::string_view(key) == "startsAt" ? m.starts_ms : m.ends_ms) = *ms;
  }
  // Tested after the loop, so a patch of one time is compared with the other one kept. Moving only
  // the start of a 10:00 to 11:00 meeting to 11:00 is refused, because equal times don't pass.
  if (m.ends_ms <= m.starts_ms) return fail(400, "bad-time", "A meeting must end after it starts.");
  return {};
}

Reply get_availability(Call& call) {
  if (auto ok = organization_on(call); !ok) return ok.error();
  auto visible = visible_accounts(call, call.state.prefs.availability_scope);
  if (!visible) return visible.error();
  const Calendar& cal = calendar(call);
  json people = json::array();
  for (const auto& key : *visible) {
    auto it = cal.slots.find(key);
    // Someone who never saved any hours is still listed, with an empty list.
    people.push_back({{"handle", call.state.accounts.at(key).handle},
                      {"slots", it == cal.slots.end() ? json::array() : json(it->second)}});
  }
  return json_reply({{"people", people}});
}

Reply put_availability(Call& call) {
  if (auto ok = organization_on(call); !ok) return ok.error();
  auto body = call.json_object();
  if (!body) return body.error();
  auto list = body->find("slots");
  if (list == body->end() || !list->is_array())
    return error_reply(400, "bad-request", "The request's \"slots\" must be a list of hours.");
  std::vector<int> slots;
  for (const auto& v : *list) {
    // The type is tested before the value is read, which rules out 3.0 and text. The range is
    // tested on 64 bits, so a huge number can't wrap into a valid hour when narrowed to int.
    if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::int64_t>() >= kHoursPerWeek)
      return error_reply(400, "bad-slot", "Every slot is a whole hour of the week from 0 to 167.");
    int hour = v.get<int>();
    // Comparing with the last hour alone catches both wrong order and repeats: [9, 3] and [5, 5]
    // are refused.
    if (!slots.empty() && slots.back() >= hour)
      return error_reply(400, "bad-slot", "The slots must be in ascending order, each once.");
    slots.push_back(hour);
  }
  // The new list replaces the old one as a whole, so an empty list clears the caller's hours.
  // Nothing is stored until every entry has passed.
  calendar(call).slots[call.owner] = std::move(slots);
  call.changed();
  return json_reply(json::object());
}

Reply list_meetings(Call& call) {
  if (auto ok = organization_on(call); !ok) return ok.error();
  auto from = parse_rfc3339_ms(call.query("from").value_or(""));
  auto to = parse_rfc3339_ms(call.query("to").value_or(""));
  if (!from || !to)
    return error_reply(400, "bad-time", "The query needs \"from\" and \"to\" as ISO 8601 dates and times.");
  json out = json::array();
  std::vector<const Meeting*> found;
  for (const auto& [id, m] : calendar(call).meetings)
    if (m.starts_ms < *to && m.ends_ms > *from) found.push_back(&m);
  // Meetings with the same start keep the map's order, which sorts ids as text, so "m10" comes
  // before "m2".
  std::stable_sort(found.begin(), found.end(),
                   [](const Meeting* a, const Meeting* b) { return a->starts_ms < b->starts_ms; });
  for (const Meeting* m : found) out.push_back(meeting_json(call.state, *m));
  return json_reply({{"meetings", out}});
}

Reply add_meeting(Call& call) {
  if (auto ok = organization_on(call); !ok) return ok.error();
  auto body = call.json_object();
  if (!body) return body.error();
  Calendar& cal = calendar(call);
  Meeting m;
  if (auto ok = apply_meeting(*body, m, true); !ok) return ok.error();
  // The number is taken only after the body has passed, so a refused request uses none up.
  m.id = "m" + std::to_string(cal.next_meeting++);
  m.proposer = call.owner;
  // The view is made before m is moved into the map.
  json view = meeting_json(call.state, m);
  cal.meetings[m.id] = std::move(m);
  call.changed();
  return json_reply(view);
}

// The meeting of the path when the bearer may change it: 404 unknown, 403 neither proposer nor admin.
ExpectedOr<Meeting*> own_meeting(Call& call) {
  // The pointer returned leads into the map and is valid until that meeting is erased.
  if (auto ok = organization_on(call); !ok) return std::unexpected(ok.error());
  auto& meetings = calendar(call).meetings;
  auto it = meetings.find(call.param("id"));
  if (it == meetings.end()) return fail(404, "unknown-meeting", "There is no such meeting.");
  if (it->second.proposer != call.owner && !call.is_admin())
    return fail(403, "not-allowed", "Only whoever proposed a meeting, or an administrator, can change it.");
  return &it->second;
}

Reply patch_meeting(Call& call) {
  auto meeting = own_meeting(call);
  if (!meeting) return meeting.error();
  auto body = call.json_object();
  if (!body) return body.error();
  // Changes go to a copy that replaces the stored meeting only after every check, so a refused
  // patch leaves it as it was.
  Meeting changed = **meeting;
  if (auto ok = apply_meeting(*body, changed, false); !ok) return ok.error();
  **meeting = changed;
  call.changed();
  return json_reply(meeting_json(call.state, changed));
}

Reply delete_meeting(Call& call) {
  auto meeting = own_meeting(call);
  if (!meeting) return meeting.error();
  // The pointer in meeting dangles after this and must not be used again.
  calendar(call).meetings.erase((*meeting)->id);
  call.changed();
  return json_reply(json::object());
}

}  // namespace

void register_calendar_routes(Server& server) {
  // The section's name and type must stay the same as in calendar(), since both open the same
  // saved data.
  server.hooks().read_sections.push_back([](State& state) { state.section<Calendar>("calendar"); });
  Router& r = server.api();
  // A session is enough for every route here; own_meeting() decides who may change or delete a
  // meeting.
  const RouteOptions session{.auth = Auth::session};
  r.add("GET", "/api/availability", session, get_availability);
  r.add("PUT", "/api/availability", session, put_availability);
  r.add("GET", "/api/meetings", session, list_meetings);
  r.add("POST", "/api/meetings", session, add_meeting);
  r.add("PATCH", "/api/meetings/{id}", session, patch_meeting);
  r.add("DELETE", "/api/meetings/{id}", session, delete_meeting);
}

}  // namespace testserver
