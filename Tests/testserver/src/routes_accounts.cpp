// Accounts, avatars, devices and the administration of accounts.
#include "accounts.h"
#include "routes.h"
#include "server.h"

#include <algorithm>
#include <system_error>

namespace testserver {

namespace {

// Works on bytes. The cast matters where char is signed: without it the bytes of an accented
// letter would be negative and count as below 0x20. Line breaks and tabs are refused too.
bool has_control_chars(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

Reply unknown_account() {
  return error_reply(404, "unknown-account", "There is no such account.");
}

Reply get_account(Call& call) {
  return json_reply(account_view(*call.account));
}

// Changes only the fields that were sent; an absent key and a null both leave the old value. Every
// field is checked before the first one is assigned, so a refused request never leaves the account
// half changed.
Reply patch_account(Call& call) {
  auto body = call.json_object();
  if (!body) return body.error();
  auto display = opt_string(*body, "displayName");
  auto status = opt_string(*body, "statusLine");
  auto zone = opt_string(*body, "timezone");
  for (auto* e : {&display, &status, &zone}) {
    if (!*e) return e->error();
  }
  std::string display_name;
  if (*display) {
    // The trimmed name is the one that is measured and stored, so a name made only of blanks is
    // refused as empty.
    display_name = trim(**display);
    if (display_name.empty() || utf8_length(display_name) > 64 || has_control_chars(display_name)) {
      return error_reply(400, "bad-display-name", "A display name has 1 to 64 characters and no control characters.");
    }
  }
  // Unlike the display name, the status line may be empty, which clears it. It is stored
  // untrimmed.
  if (*status && (utf8_length(**status) > 200 || has_control_chars(**status))) {
    return error_reply(400, "bad-status-line", "A status line has at most 200 characters on one line.");
  }
  // An empty zone skips the name check and clears the setting; list_members then reports it as
  // null.
  if (*zone && !(*zone)->empty() && !valid_timezone(**zone)) {
    return error_reply(400, "bad-timezone", "Not a time zone name: " + **zone);
  }
  Account& a = *call.account;
  if (*display) a.display_name = display_name;
  if (*status) a.status_line = **status;
  if (*zone) a.timezone = **zone;
  call.changed();
  return json_reply(account_view(a));
}

Reply put_avatar(Call& call) {
  std::string type = lower_ascii(trim(call.header("Content-Type")));
  // Drops parameters, so "image/png; q=1" becomes "image/png". Without a semicolon, find gives
  // npos and the whole text is kept.
  type = type.substr(0, type.find(';'));
  static const char* accepted[] = {"image/png", "image/jpeg", "image/gif", "image/webp"};
  if (std::find(std::begin(accepted), std::end(accepted), type) == std::end(accepted)) {
    return error_reply(400, "bad-avatar", "A picture is a PNG, JPEG, GIF or WebP image.");
  }
  if (call.body().empty()) return error_reply(400, "bad-avatar", "The picture is empty.");
  // A non-empty type is what marks the account as having a picture, for get_avatar and
  // list_members alike, so the type and the data must be set together.
  call.account->avatar_type = type;
  call.account->avatar_base64 = base64_encode(call.body());
  call.changed();
  return json_reply(json::object());
}

Reply get_avatar(Call& call) {
  Account* a = call.state.active_account(call.param("handle"));
  // An unknown handle and an account without a picture get the same answer.
  if (!a || a->avatar_type.empty()) return error_reply(404, "no-avatar", "This account has no picture.");
  Reply r;
  r.body = base64_decode(a->avatar_base64).value_or("");
  r.content_type = a->avatar_type;
  return r;
}

Reply put_own_password(Call& call) {
  auto body = call.json_object();
  if (!body) return body.error();
  auto current = need_string(*body, "current");
  auto next = need_string(*body, "new");
  if (!current) return current.error();
  if (!next) return next.error();
  // The current password is required even though the caller is signed in, and it is verified
  // before the new one is judged.
  if (!verify_password(*current, call.account->password_hash)) {
    return error_reply(403, "bad-credentials", "The current password is not right.");
  }
  if (auto ok = check_new_password(call.state, *next); !ok) return ok.error();
  set_password(call.state, *call.account, *next);
  call.changed();
  return json_reply(json::object());
}

// Lists the caller's own devices by default. Only the exact value "true" for "all" widens the list
// to everyone, and the administrator check is made here because the route itself asks only for a
// session.
Reply list_devices(Call& call) {
  bool all = call.query("all") == "true";
  if (all) {
    if (auto ok = call.require_admin(); !ok) return ok.error();
  }
  json list = json::array();
  for (const auto& [key, d] : call.state.devices) {
    if (!all && d.owner != call.owner) continue;
    // The last argument marks the device making the request. The owner is compared as well as the
    // id, because devices are keyed by the two together and an id alone need not be unique.
    list.push_back(device_view(call.server, call.state, d, d.owner == call.owner && d.id == call.device_id));
  }
  return json_reply(json{{"devices", list}});
}

// Without an "owner" query the device is looked up among the caller's own. Naming oneself as owner
// is allowed without being an administrator, since only a different owner triggers that check.
Reply delete_device(Call& call) {
  std::string owner = call.owner;
  if (auto named = call.query("owner")) {
    Account* a = call.state.active_account(*named);
    if (!a) return unknown_account();
    // Owners are stored as lower-case handles, so the handle must be lowered before it is compared
    // or used in a device key.
    owner = lower_ascii(a->handle);
  }
  if (owner != call.owner) {
    if (!call.is_admin())
      return error_reply(403, "not-admin", "Only administrators can sign out other people's devices.");
  }
  const std::string& id = call.param("device");
  if (!call.state.devices.contains(State::device_key(owner, id))) {
    return error_reply(404, "unknown-device", "There is no such device.");
  }
  std::string by = call.account->handle;
  call.server.remove_device(call, owner, id, by);
  return json_reply(json::object());
}

Reply list_users(Call& call) {
  json users = json::array();
  // Removed accounts are listed too, with their flag, so they can be seen and reinstated.
  for (const auto& [key, a] : call.state.accounts) {
    std::size_t devices = 0;
    // Each comparison adds 0 or 1. The account map's key has the same form as a device's owner, so
    // no lowering is needed. All devices are walked once for each account.
    for (const auto& [k, d] : call.state.devices) devices += d.owner == key;
    users.push_back({{"handle", a.handle},
                     {"displayName", a.display_name},
                     {"role", a.role},
                     {"removed", a.removed},
                     {"devices", devices}});
  }
  return json_reply(json{{"users", users}});
}

// Must be called before the new administrator is counted. With a limit of 3, two active
// administrators let one more in and three refuse it. A limit of zero or below means there is
// none.
std::optional<Reply> admin_limit_refusal(const State& state) {
  if (state.limits.admins > 0 && static_cast<std::int64_t>(active_admins(state)) >= state.limits.admins) {
    return error_reply(403, "admin-limit",
                       "This server allows at most " + std::to_string(state.limits.admins) + " administrators.");
  }
  return std::nullopt;
}

// Creates an account or brings a removed one back under the same handle. Every refusal comes
// before put_account, so a rejected request changes nothing.
Reply add_user(Call& call) {
  auto body = call.json_object();
  if (!body) return body.error();
  auto handle = need_string(*body, "handle");
  auto password = need_string(*body, "password");
  auto role = need_string(*body, "role");
  for (auto* e : {&handle, &password, &role}) {
    if (!*e) return e->error();
  }
  if (!valid_handle(*handle)) {
    return error_reply(400, "bad-handle", "A handle is \"@\" and 1 to 32 letters, digits, \".\", \"_\" or \"-\".");
  }
  if (auto ok = check_role(*role); !ok) return ok.error();
  // This lookup also finds removed accounts, unlike active_account, and only an active one blocks
  // the handle.
  Account* existing = call.state.account(*handle);
  if (existing && !existing->removed)
    return error_reply(409, "handle-taken", "The handle " + existing->handle + " is taken.");
  if (auto ok = check_new_password(call.state, *password); !ok) return ok.error();
  if (*role == "admin") {
    if (auto refusal = admin_limit_refusal(call.state)) return *refusal;
  }
  // An account found at this point must be a removed one, because an active one has already been
  // answered with 409.
  bool reinstated = existing != nullptr;
  Account& a = put_account(call.state, *handle, *password, *role, call.now_ms());
  call.changed();
  json answer = account_view(a);
  answer["reinstated"] = reinstated;
  return json_reply(answer);
}

// Ends every sign-in of an account: session and remember tokens, on every device.
void sign_out_everywhere(Call& call, const std::string& owner) {
  // The owner is matched exactly, so callers must pass the lower-case handle. Session tokens and
  // remember tokens are held apart and need one call each; ending only the sessions would let a
  // remembered device sign in again.
  call.server.end_sessions(call.state, [&](const Token& t) { return t.owner == owner; });
  call.server.revoke_remembered(call.state, [&](const Token& t) { return t.owner == owner; });
}

// Removal marks the account instead of erasing it, so the record remains for list_users and for a
// later add_user. Its sign-ins, locks and devices are all cleared in the same request.
Reply remove_user(Call& call) {
  Account* a = call.state.active_account(call.param("handle"));
  if (!a) return unknown_account();
  std::string owner = lower_ascii(a->handle);
  if (owner == call.owner) return error_reply(409, "cannot-remove-self", "You can't remove your own account.");
  // One active administrator must always remain, so the count has to be above one before an
  // administrator is removed.
  if (a->role == "admin" && active_admins(call.state) <= 1) {
    return error_reply(409, "last-admin", "The last administrator can't be removed.");
  }
  a->removed = true;
  sign_out_everywhere(call, owner);
  call.server.release_locks(call, LockRelease{"", owner, std::nullopt, call.account->handle, true});
  std::erase_if(call.state.devices, [&](const auto& item) { return item.second.owner == owner; });
  call.changed();
  return json_reply(json::object());
}

Reply set_role(Call& call) {
  auto body = call.json_object();
  if (!body) return body.error();
  auto role = need_string(*body, "role");
  if (!role) return role.error();
  if (auto ok = check_role(*role); !ok) return ok.error();
  Account* a = call.state.active_account(call.param("handle"));
  if (!a) return unknown_account();
  // Asking for the role already held succeeds without a change. This must come before the checks
  // below: with a single administrator, setting a member to "member" would otherwise be refused as
  // removing the last one.
  if (a->role == *role) return json_reply(json::object());
  if (*role == "member" && active_admins(call.state) <= 1) {
    return error_reply(409, "last-admin", "The last administrator can't stop being one.");
  }
  if (*role == "admin") {
    if (auto refusal = admin_limit_refusal(call.state)) return *refusal;
  }
  a->role = *role;
  call.changed();
  return json_reply(json::object());
}

Reply reset_password(Call& call) {
  auto body = call.json_object();
  if (!body) return body.error();
  auto password = need_string(*body, "password");
  if (!password) return password.error();
  Account* a = call.state.active_account(call.param("handle"));
  if (!a) return unknown_account();
  if (auto ok = check_new_password(call.state, *password); !ok) return ok.error();
  set_password(call.state, *a, *password);
  // Sign-ins made with the old password are ended, so the person has to sign in again with the new
  // one.
  sign_out_everywhere(call, lower_ascii(a->handle));
  call.changed();
  return json_reply(json::object());
}

// The accounts shown depend on the members scope in the preferences, and a failure to work them
// out is returned as the answer.
Reply list_members(Call& call) {
  State& st = call.state;
  if (!st.prefs.organization_enabled) {
    return error_reply(403, "not-enabled", "Organization features are turned off on this server.");
  }
  auto visible = visible_accounts(call, st.prefs.members_scope);
  if (!visible) return visible.error();
  // The preference is in seconds and the clock in milliseconds: a window of 300 becomes 300000,
  // and someone last seen exactly that long ago still counts as online.
  std::int64_t window = st.prefs.online_window_seconds * 1000;
  std::int64_t now = call.now_ms();
  json members = json::array();
  for (const auto& key : *visible) {
    // Uses at(), which throws for an unknown key, so each visible key must name an existing
    // account.
    const Account& a = st.accounts.at(key);
    members.push_back({{"handle", a.handle},
                       {"displayName", a.display_name},
                       {"hasAvatar", !a.avatar_type.empty()},
                       {"role", a.role},
                       {"online", a.last_seen_ms > 0 && now - a.last_seen_ms <= window},
                       {"statusLine", a.status_line},
                       {"timezone", a.timezone.empty() ? json(nullptr) : json(a.timezone)}});
  }
  return json_reply(json{{"members", members}});
}

}  // namespace

// The handlers use call.account without a null check, so each route here needs at least a session.
// Handlers under the admin option do not check the role themselves; moving one to the session
// option would open it to every member.
void register_account_routes(Server& server) {
  Router& r = server.api();
  const RouteOptions session{.auth = Auth::session};
  const RouteOptions admin{.auth = Auth::admin};
  r.add("GET", "/api/account", session, get_account);
  r.add("PATCH", "/api/account", session, patch_account);
  // The shift gives 2 × 1048576 = 2097152 bytes as the body limit for a picture.
  r.add("PUT", "/api/account/avatar", RouteOptions{.auth = Auth::session, .max_body = 2u << 20}, put_avatar);
  r.add("PUT", "/api/account/password", session, put_own_password);
  r.add("GET", "/api/avatars/{handle}", session, get_avatar);
  r.add("GET", "/api/devices", session, list_devices);
  r.add("DELETE", "/api/devices/{device}", session, delete_device);
  r.add("GET", "/api/members", session, list_members);
  r.add("GET", "/api/admin/users", admin, list_users);
  r.add("POST", "/api/admin/users", admin, add_user);
  r.add("DELETE", "/api/admin/users/{handle}", admin, remove_user);
  r.add("PUT", "/api/admin/users/{handle}/role", admin, set_role);
  r.add("PUT", "/api/admin/users/{handle}/password", admin, reset_password);
}

}  // namespace testserver
