/*
 * Checks account input, creates or revives accounts, issues sign-in tokens, builds JSON views and
 * makes projects, working directly on the State passed in. Accounts are keyed by the lower-cased
 * handle, and devices, tokens and project member lists refer to them by that key. A sign-in goes
 * through the device record, the account and issue_session, and ends in the account view. Tokens
 * are stored under their SHA-256, so the plain text is only in the answer.
 */
#include "accounts.h"

#include "server.h"
#include "util.h"

#include <filesystem>

namespace testserver {

bool valid_handle(std::string_view handle) {
  // The size counts the "@", so "@a" is the shortest handle that passes and 33 leaves 32
  // characters after the sign.
  if (handle.size() < 2 || handle.size() > 33 || handle[0] != '@') return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(handle[1])) return false;
  for (char c : handle.substr(1)) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

Expected check_new_password(const State& state, std::string_view password) {
  // The floor of 1 is applied before the cast: a setting of -5 would otherwise become a huge
  // unsigned number that no password could reach. It also keeps an empty password refused when the
  // setting is 0.
  auto need = static_cast<std::size_t>(std::max<std::int64_t>(1, state.settings.min_password_length));
  if (utf8_length(password) < need) {
    return fail(400, "weak-password", "The password must have at least " + std::to_string(need) + " characters.");
  }
  return {};
}

Expected check_role(std::string_view role) {
  if (role != "member" && role != "admin") return fail(400, "bad-role", "A role is \"member\" or \"admin\".");
  return {};
}

bool valid_timezone(std::string_view name) {
  // The name is joined to a directory below, where a leading "/" would replace the base and ".."
  // would climb out of it.
  if (name.empty() || name.size() > 64 || name.front() == '/' || name.find("..") != std::string_view::npos)
    return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '_' ||
              c == '-' || c == '+';
    if (!ok) return false;
  }
  if (name == "UTC") return true;
  std::error_code ec;
  std::filesystem::path base("/usr/share/zoneinfo");
  if (!std::filesystem::is_directory(base, ec)) return true;  // no zone data here: the form must do
  // Only a file counts as a zone: "Europe/Paris" passes, while the directory "Europe" does not.
  return std::filesystem::is_regular_file(base / std::string(name), ec);
}

// "@Bob" and "@bob" reach the same record. An account that exists already, removed or not, keeps
// its first spelling, display name, time zone and creation time, but its role and password are
// overwritten, so a caller that must not touch an active account has to check first.
Account& put_account(State& state, const std::string& handle, std::string_view password, const std::string& role,
                     std::int64_t now_ms) {
  Account& a = state.accounts[lower_ascii(handle)];
  // An empty handle marks a record that operator[] has just made.
  bool fresh = a.handle.empty();
  a.handle = fresh ? handle : a.handle;
  if (fresh) {
    // Drops the "@"; substr(1) throws on an empty handle, so the handle must be checked before.
    a.display_name = handle.substr(1);
    a.timezone = state.prefs.default_timezone;
    a.created_ms = now_ms;
  }
  a.role = role;
  a.removed = false;
  set_password(state, a, password);
  return a;
}

// Replaces the hash only: sessions and remember tokens issued earlier stay in the state. An
// iteration count below 1 is raised to 1.
void set_password(const State& state, Account& account, std::string_view password) {
  account.password_hash =
      hash_password(password, static_cast<int>(std::max<std::int64_t>(1, state.settings.password_iterations)));
}

std::size_t active_admins(const State& state) {
  std::size_t n = 0;
  for (const auto& [key, a] : state.accounts) n += !a.removed && a.role == "admin";
  return n;
}

json account_view(const Account& a) {
  return json{{"handle", a.handle},
              {"displayName", a.display_name},
              {"statusLine", a.status_line},
              {"timezone", a.timezone},
              {"role", a.role},
              {"hasAvatar", !a.avatar_type.empty()}};
}

json device_view(const Server& server, const State& state, const Device& d, bool current) {
  const Hooks& hooks = server.hooks();
  // The lock count comes from an optional hook and is 0 when none is set.
  std::uint32_t locks = hooks.locks_held ? hooks.locks_held(state, d.owner, d.id) : 0;
  auto owner = state.accounts.find(d.owner);
  return json{{"id", d.id},
              {"name", d.name},
              {"owner", owner == state.accounts.end() ? d.owner : owner->second.handle},
              {"lastSeenAt", rfc3339(from_unix_ms(d.last_seen_ms))},
              {"locksHeld", locks},
              {"current", current}};
}

json devices_of(const Server& server, const State& state, const std::string& owner, const std::string& current_device) {
  json list = json::array();
  for (const auto& [key, d] : state.devices) {
    if (d.owner == owner) list.push_back(device_view(server, state, d, d.id == current_device));
  }
  return list;
}

std::string issue_session(State& state, const std::string& owner, const std::string& device_id, std::int64_t now_ms) {
  std::string token = "s-" + random_token(32);
  // The key is the hash, so a token that a client presents must be hashed before it is looked up
  // here.
  state.sessions[sha256_hex(token)] = Token{owner, device_id, now_ms};
  return token;
}

// Checks no password itself. The owner must be the key of an existing account, because the look-up
// by operator[] would otherwise add a blank one. Signing in again on a known device keeps its
// creation time, takes the new name and adds another session beside the earlier ones.
json sign_in(State& state, const std::string& owner, const std::string& device_id, const std::string& device_name,
             bool remember, std::int64_t now_ms) {
  Device& d = state.devices[State::device_key(owner, device_id)];
  if (d.id.empty()) {
    d.owner = owner;
    d.id = device_id;
    d.created_ms = now_ms;
  }
  d.name = device_name;
  d.last_seen_ms = now_ms;
  Account& a = state.accounts[owner];
  a.last_seen_ms = now_ms;
  json answer{{"token", issue_session(state, owner, device_id, now_ms)}};
  if (remember) {
    std::string token = "r-" + random_token(32);
    state.remembered[sha256_hex(token)] = Token{owner, device_id, now_ms};
    answer["rememberToken"] = token;
  }
  answer["user"] = account_view(a);
  return answer;
}

std::string new_invite_code() {
  return random_code(16);
}

// Builds the id from the lower-cased name, turning each run of other characters into one "-": "My
// Game! 2" becomes "my-game-2". A name without ASCII letters or digits gives "project".
Project& create_project(State& state, const std::string& name, std::int64_t now_ms) {
  std::string base;
  for (char c : lower_ascii(name)) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (keep)
      base += c;
    else if (!base.empty() && base.back() != '-')
      base += '-';
    if (base.size() >= 32) break;
  }
  while (!base.empty() && base.back() == '-') base.pop_back();
  if (base.empty()) base = "project";
  std::string id = base;
  // A taken id gets the first free number from 2 up: "my-game", "my-game-2", "my-game-3". The
  // suffix comes on top of the 32 characters allowed for the base.
  for (int n = 2; state.used_project_ids.contains(id); ++n) id = base + "-" + std::to_string(n);
  state.used_project_ids.insert(id);
  Project& p = state.projects[id];
  p.id = id;
  p.name = name;
  p.permanent_code = new_invite_code();
  p.temporary_code = new_invite_code();
  p.created_ms = now_ms;
  return p;
}

ExpectedOr<std::set<std::string>> visible_accounts(const Call& call, const std::string& scope) {
  const State& st = call.state;
  std::set<std::string> visible;
  if (scope == "project") {
    if (auto id = call.query("project")) {
      auto it = st.projects.find(*id);
      if (it == st.projects.end()) return fail(404, "unknown-project", "There is no such project.");
      if (!st.is_member(it->second, call.owner) && !call.is_admin())
        return fail(403, "not-a-member", "You're not a member of this project.");
      visible.insert(it->second.members.begin(), it->second.members.end());
    } else {
      // The bearer is added first and so is seen even without belonging to a project.
      visible.insert(call.owner);
      for (const auto& [id, p] : st.projects)
        if (st.is_member(p, call.owner)) visible.insert(p.members.begin(), p.members.end());
    }
  } else {
    for (const auto& [key, a] : st.accounts) visible.insert(key);
  }
  // Runs last for every scope, so removed accounts and member keys without an account drop out
  // however they were gathered.
  std::erase_if(visible, [&](const std::string& key) {
    auto it = st.accounts.find(key);
    return it == st.accounts.end() || it->second.removed;
  });
  return visible;
}

}  // namespace testserver
