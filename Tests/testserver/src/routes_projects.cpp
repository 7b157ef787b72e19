// Projects, their members and their invite codes.
#include "accounts.h"
#include "routes.h"
#include "server.h"

#include <algorithm>

namespace testserver {

namespace {

// Without a project_stats hook the figures are those of a default ProjectStats, so callers need no
// test of their own.
ProjectStats stats_of(const Call& call, const Project& p) {
  const Hooks& hooks = call.server.hooks();
  return hooks.project_stats ? hooks.project_stats(call.state, p.id) : ProjectStats{};
}

// Members are account keys, and a key may outlast its account: one that is absent from accounts or
// marked removed is not counted. Three keys with one account removed give 2.
std::size_t active_members(const State& state, const Project& p) {
  return static_cast<std::size_t>(std::count_if(p.members.begin(), p.members.end(), [&](const std::string& key) {
    auto it = state.accounts.find(key);
    return it != state.accounts.end() && !it->second.removed;
  }));
}

// The pointers lead into state.projects, so the list may be used only while those projects stay in
// place.
std::vector<const Project*> by_name(const State& state) {
  std::vector<const Project*> list;
  for (const auto& [id, p] : state.projects) list.push_back(&p);
  // Names that are equal fall back to the id, so the order does not depend on how the map is
  // walked.
  std::sort(list.begin(), list.end(),
            [](const Project* a, const Project* b) { return a->name != b->name ? a->name < b->name : a->id < b->id; });
  return list;
}

Reply unknown_project() {
  return error_reply(404, "unknown-project", "There is no such project.");
}
Reply invites_off() {
  return error_reply(403, "not-enabled", "Invite codes are turned off on this server.");
}

Reply my_projects(Call& call) {
  json list = json::array();
  for (const Project* p : by_name(call.state)) {
    // Projects the caller does not belong to are left out silently, with no hint in the answer
    // that there are more.
    if (!call.state.is_member(*p, call.owner)) continue;
    list.push_back({{"id", p->id},
                    {"name", p->name},
                    {"memberCount", active_members(call.state, *p)},
                    {"headRevision", stats_of(call, *p).head_revision}});
  }
  return json_reply(json{{"projects", list}});
}

// Invite codes are compared without the display dashes, blanks and letter case.
std::string normal_code(std::string_view typed) {
  std::string out;
  for (char c : typed) {
    if (c == '-' || c == ' ' || c == '\t') continue;
    // Only a to z are folded, byte by byte and without the locale: "ab-c 12" becomes "ABC12", and
    // other bytes pass unchanged.
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

// Only the typed code is normalised. A stored code is compared as it stands, so it can match only
// if it is held without dashes, blanks or lower-case letters.
Reply join(Call& call) {
  State& st = call.state;
  if (!st.prefs.invite_codes_enabled) return invites_off();
  auto body = call.json_object();
  if (!body) return body.error();
  auto code = need_string(*body, "code");
  if (!code) return code.error();
  std::string wanted = normal_code(*code);
  Project* found = nullptr;
  bool temporary = false;
  for (auto& [id, p] : st.projects) {
    // Input such as "--" normalises to nothing. Stopping here keeps it from matching a project
    // whose permanent code is empty.
    if (wanted.empty()) break;
    if (p.permanent_code == wanted || (!p.temporary_code.empty() && p.temporary_code == wanted)) {
      found = &p;
      // Looks at the temporary code alone, so a text equal to both codes of a project counts as
      // the temporary one.
      temporary = p.temporary_code == wanted;
      break;
    }
  }
  if (!found) return error_reply(404, "bad-invite-code", "That invite code is not valid.");
  // Someone who is already a member gets the same answer as a new one, but nothing is added and a
  // temporary code is not used up.
  if (!st.is_member(*found, call.owner)) {
    found->members.push_back(call.owner);
    // A temporary code admits one new member; once cleared, the same text no longer finds the
    // project through it.
    if (temporary) found->temporary_code.clear();
    call.server.member_changed(call, found->id, call.owner, "added");
    call.changed();
  }
  return json_reply(json{{"project", {{"id", found->id}, {"name", found->name}}}});
}

Reply all_projects(Call& call) {
  json list = json::array();
  for (const Project* p : by_name(call.state)) {
    // Fetched once per project, as two of the fields below come from the same figures.
    ProjectStats s = stats_of(call, *p);
    list.push_back({{"id", p->id},
                    {"name", p->name},
                    {"headRevision", s.head_revision},
                    {"bytes", s.bytes},
                    {"members", active_members(call.state, *p)}});
  }
  return json_reply(json{{"projects", list}});
}

// The trimmed text serves only for the emptiness test. A name with blanks around it is accepted
// and kept as typed, and those blanks count towards the 100.
bool bad_project_name(const std::string& name) {
  if (trim(name).empty() || utf8_length(name) > 100) return true;
  return std::any_of(name.begin(), name.end(), [](char c) {
    // char may be signed. Without the cast the bytes of a letter such as "é" would be negative,
    // fall below 0x20 and be refused as control characters.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

Reply add_project(Call& call) {
  auto body = call.json_object();
  if (!body) return body.error();
  auto name = need_string(*body, "name");
  if (!name) return name.error();
  State& st = call.state;
  if (bad_project_name(*name)) {
    return error_reply(400, "bad-name", "A project name has 1 to 100 characters and no control characters.");
  }
  // The comparison is exact, so "Demo" and "demo" can exist side by side.
  for (const auto& [id, p] : st.projects) {
    if (p.name == *name) return error_reply(409, "name-taken", "There is already a project called " + *name + ".");
  }
  // With a limit of 3, the fourth project is refused. A limit of 0 refuses every new project; it
  // does not mean "no limit".
  if (static_cast<std::int64_t>(st.projects.size()) >= st.limits.projects) {
    return error_reply(403, "project-limit",
                       "This server allows at most " + std::to_string(st.limits.projects) + " projects.");
  }
  Project& p = create_project(st, *name, call.now_ms());
  call.changed();
  return json_reply(json{{"project", {{"id", p.id}, {"name", p.name}}}});
}

Reply delete_project(Call& call) {
  auto it = call.state.projects.find(call.param("project"));
  if (it == call.state.projects.end()) return unknown_project();
  auto body = call.json_object();
  if (!body) return body.error();
  auto confirm = need_string(*body, "confirm");
  if (!confirm) return confirm.error();
  // The name must match byte for byte, letter case and blanks included, before anything is
  // touched.
  if (*confirm != it->second.name) {
    return error_reply(400, "bad-confirm", "Type the project's name exactly to delete it.");
  }
  // A copy of the key, because the one in the map goes away with the entry that is erased below.
  std::string id = it->first;
  // The hooks run while the project is still in the state, so they can look it up by id; after the
  // erase its name and members would be gone.
  for (const auto& hook : call.server.hooks().project_deleted) hook(call, id);
  call.state.projects.erase(id);
  call.changed();
  return json_reply(json::object());
}

Reply project_members(Call& call) {
  auto it = call.state.projects.find(call.param("project"));
  if (it == call.state.projects.end()) return unknown_project();
  json list = json::array();
  for (const auto& key : it->second.members) {
    auto a = call.state.accounts.find(key);
    // Answers with the handle as the account spells it, not with the lower-cased key, and passes
    // over the same keys that active_members does not count.
    if (a != call.state.accounts.end() && !a->second.removed) list.push_back(a->second.handle);
  }
  return json_reply(json{{"members", list}});
}

Reply add_member(Call& call) {
  auto it = call.state.projects.find(call.param("project"));
  if (it == call.state.projects.end()) return unknown_project();
  Account* a = call.state.active_account(call.param("handle"));
  if (!a) return error_reply(404, "unknown-account", "There is no such account.");
  // The key comes from the account found, in lower case, so "@Ann" and "@ann" lead to one entry in
  // the list. Adding a member twice changes nothing and still succeeds.
  std::string key = lower_ascii(a->handle);
  if (!call.state.is_member(it->second, key)) {
    it->second.members.push_back(key);
    call.server.member_changed(call, it->first, key, "added");
    call.changed();
  }
  return json_reply(json::object());
}

Reply remove_member(Call& call) {
  auto it = call.state.projects.find(call.param("project"));
  if (it == call.state.projects.end()) return unknown_project();
  // Built from the address without looking up the account, so the key of a removed or vanished
  // account can still be taken off the list.
  std::string key = lower_ascii(call.param("handle"));
  if (!call.state.is_member(it->second, key)) {
    return error_reply(404, "not-a-member", "That account is not a member of this project.");
  }
  // Locks are released while the account is still in the member list, and the "removed" notice
  // follows the erase. The handle passed along is that of the calling account, not that of the
  // member.
  call.server.release_locks(call, LockRelease{it->first, key, std::nullopt, call.account->handle, true});
  std::erase(it->second.members, key);
  call.server.member_changed(call, it->first, key, "removed");
  call.changed();
  return json_reply(json::object());
}

Reply invites(Call& call) {
  if (!call.state.prefs.invite_codes_enabled) return invites_off();
  auto it = call.state.projects.find(call.param("project"));
  if (it == call.state.projects.end()) return unknown_project();
  json answer{{"permanent", it->second.permanent_code}};
  // An empty temporary code means there is none, and the answer then has no "temporary" field at
  // all.
  if (!it->second.temporary_code.empty()) answer["temporary"] = it->second.temporary_code;
  return json_reply(answer);
}

// The new code overwrites the old one of its kind, which stops working in join at once. Present
// members and the code of the other kind are unaffected.
Reply new_invite(Call& call) {
  if (!call.state.prefs.invite_codes_enabled) return invites_off();
  auto it = call.state.projects.find(call.param("project"));
  if (it == call.state.projects.end()) return unknown_project();
  const std::string& kind = call.param("kind");
  // Made before the kind is known; for an unknown kind it is simply dropped and the state stays as
  // it was.
  std::string code = new_invite_code();
  if (kind == "permanent")
    it->second.permanent_code = code;
  else if (kind == "temporary")
    it->second.temporary_code = code;
  else
    return error_reply(404, "not-found", "There is no such address on this server.");
  call.changed();
  return json_reply(json{{"code", code}});
}

}  // namespace

// The names in braces must be the ones the handlers pass to call.param, such as "project",
// "handle" and "kind".
void register_project_routes(Server& server) {
  Router& r = server.api();
  const RouteOptions session{.auth = Auth::session};
  const RouteOptions admin{.auth = Auth::admin};
  r.add("GET", "/api/projects", session, my_projects);
  r.add("POST", "/api/projects/join", session, join);
  r.add("GET", "/api/admin/projects", admin, all_projects);
  r.add("POST", "/api/admin/projects", admin, add_project);
  r.add("DELETE", "/api/admin/projects/{project}", admin, delete_project);
  r.add("GET", "/api/admin/projects/{project}/members", admin, project_members);
  r.add("PUT", "/api/admin/projects/{project}/members/{handle}", admin, add_member);
  r.add("DELETE", "/api/admin/projects/{project}/members/{handle}", admin, remove_member);
  r.add("GET", "/api/admin/projects/{project}/invites", admin, invites);
  r.add("POST", "/api/admin/projects/{project}/invites/{kind}", admin, new_invite);
}

}  // namespace testserver
