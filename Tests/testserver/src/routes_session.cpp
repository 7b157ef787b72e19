// Sign-in and sign-in sessions: log in, first-admin set-up, resume, log out, server info.
#include "accounts.h"
#include "routes.h"
#include "server.h"

#include <openssl/crypto.h>

namespace testserver {

namespace {

// login, setup and resume give this answer before they read the body, so a busy server changes
// nothing.
Reply busy() {
  return error_reply(503, "busy", "The server is busy checking passwords; try again in a moment.");
}

// CRYPTO_memcmp takes equally long wherever the bytes differ, so timing does not show how much of
// a text was right. The sizes must be compared first, as it reads a.size() bytes from both.
bool same_text(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A paused sign-in for this handle: the 429 answer, else nothing.
std::optional<Reply> paused(Call& call, const std::string& key) {
  auto& throttles = call.server.throttles();
  auto it = throttles.find(key);
  // The pause is over at the stored moment itself: with paused_until_ms equal to now, signing in
  // is open again.
  if (it == throttles.end() || it->second.paused_until_ms <= call.now_ms()) return std::nullopt;
  // Rounds up to whole seconds: 1500 ms left give (1500 + 999) / 1000 = 2, so a client that waits
  // as told does not return too early.
  std::int64_t wait = (it->second.paused_until_ms - call.now_ms() + 999) / 1000;
  // The clock is read afresh for the sum above. If it has moved past the end of the pause since
  // the test, the answer still asks for one second.
  if (wait < 1) wait = 1;
  Reply r = error_reply(429, "too-many-attempts", "Too many wrong passwords; signing in is paused for a while.",
                        json{{"retryAfter", wait}});
  r.headers.emplace_back("Retry-After", std::to_string(wait));
  return r;
}

// Keeps the times of recent failures per key. With a window of 60 seconds, a failure 60,000 ms old
// is dropped and one 59,999 ms old still counts.
void count_failure(Call& call, const std::string& key) {
  const Settings& s = call.state.settings;
  // Creates the entry on the first failure, also for a handle that has no account.
  auto& t = call.server.throttles()[key];
  std::int64_t now = call.now_ms();
  std::erase_if(t.failures_ms, [&](std::int64_t at) { return now - at >= s.throttle_window_seconds * 1000; });
  t.failures_ms.push_back(now);
  if (static_cast<std::int64_t>(t.failures_ms.size()) >= s.throttle_attempts) {
    t.paused_until_ms = now + s.throttle_wait_seconds * 1000;
    // The list starts empty again, so after the pause it takes the full number of new failures to
    // bring on another.
    t.failures_ms.clear();
  }
}

// An unknown handle and a wrong password get the same words, so the text does not tell which
// handles exist.
Reply bad_credentials() {
  return error_reply(403, "bad-credentials", "Wrong handle or password.");
}

Reply login(Call& call) {
  if (call.state.settings.busy) return busy();
  auto body = call.json_object();
  if (!body) return body.error();
  auto handle = need_string(*body, "handle");
  auto password = need_string(*body, "password");
  auto device_id = need_string(*body, "deviceId");
  auto device_name = need_string(*body, "deviceName");
  auto remember = opt_bool(*body, "remember");
  auto replace = opt_string(*body, "replaceDevice");
  if (!handle) return handle.error();
  if (!password) return password.error();
  if (!device_id) return device_id.error();
  if (!device_name) return device_name.error();
  if (!remember) return remember.error();
  if (!replace) return replace.error();
  if (device_id->empty()) return error_reply(400, "bad-request", "The request's \"deviceId\" must not be empty.");

  std::string key = lower_ascii(*handle);
  // Comes before the password check, so even the right password is refused during a pause, and
  // attempts made then are not counted.
  if (auto r = paused(call, key)) return *r;
  Account* account = call.state.active_account(*handle);
  if (!account || !verify_password(*password, account->password_hash)) {
    count_failure(call, key);
    return bad_credentials();
  }
  // The right password wipes the earlier failures, even when the device limit below then refuses
  // the sign-in.
  call.server.throttles().erase(key);

  State& st = call.state;
  // A device this account already uses may sign in again at the limit, as it adds nothing to the
  // count.
  if (!st.devices.contains(State::device_key(key, *device_id))) {
    std::int64_t count = 0;
    for (const auto& [k, d] : st.devices) count += d.owner == key;
    if (count >= st.prefs.max_devices_per_user) {
      bool replaced = false;
      // The lookup key includes the caller's own account key, so replaceDevice cannot name a
      // device of another account. An unknown device counts as no replacement and leads to the 409
      // with the list to choose from.
      if (replace->has_value() && st.devices.contains(State::device_key(key, **replace))) {
        call.server.remove_device(call, key, **replace, account->handle);
        replaced = true;
      }
      if (!replaced) {
        return error_reply(409, "device-limit",
                           "This account is signed in on " + std::to_string(st.prefs.max_devices_per_user) +
                               " devices already; sign one of them out to sign in here.",
                           json{{"devices", devices_of(call.server, st, key, "")}});
      }
    }
  }
  call.changed();
  return json_reply(sign_in(st, key, *device_id, *device_name, remember->value_or(false), call.now_ms()));
}

Reply setup(Call& call) {
  if (call.state.settings.busy) return busy();
  auto body = call.json_object();
  if (!body) return body.error();
  auto code = need_string(*body, "code");
  auto handle = need_string(*body, "handle");
  auto password = need_string(*body, "password");
  auto device_id = need_string(*body, "deviceId");
  auto device_name = need_string(*body, "deviceName");
  auto remember = opt_bool(*body, "remember");
  // Pointers to the five results of one type let the loop return the first error in this order;
  // remember has another type and is tested after it.
  for (auto* e : {&code, &handle, &password, &device_id, &device_name}) {
    if (!*e) return e->error();
  }
  if (!remember) return remember.error();
  // Open only while accounts is entirely empty; an account that is merely marked removed still
  // counts as set up.
  if (!call.state.accounts.empty()) return error_reply(409, "already-set-up", "This server is already set up.");
  if (!same_text(*code, call.state.setup_code)) {
    return error_reply(403, "bad-setup-code", "That setup code is not the one this server gave.");
  }
  if (!valid_handle(*handle)) {
    return error_reply(400, "bad-handle", "A handle is \"@\" and 1 to 32 letters, digits, \".\", \"_\" or \"-\".");
  }
  if (device_id->empty()) return error_reply(400, "bad-request", "The request's \"deviceId\" must not be empty.");
  if (auto ok = check_new_password(call.state, *password); !ok) return ok.error();
  // put_account gets the handle as typed, while sign_in needs the account key, which is the handle
  // in lower case.
  put_account(call.state, *handle, *password, "admin", call.now_ms());
  call.changed();
  return json_reply(
      sign_in(call.state, lower_ascii(*handle), *device_id, *device_name, remember->value_or(false), call.now_ms()));
}

Reply resume(Call& call) {
  if (call.state.settings.busy) return busy();
  auto body = call.json_object();
  if (!body) return body.error();
  auto remember = need_string(*body, "rememberToken");
  auto device_id = need_string(*body, "deviceId");
  if (!remember) return remember.error();
  if (!device_id) return device_id.error();
  State& st = call.state;
  auto refused = [] {
    return error_reply(401, "not-signed-in", "Your remembered sign-in is no longer valid; sign in again.");
  };
  // remembered is keyed by the hash of the token, so the text the client sends has to be hashed
  // before the lookup.
  auto it = st.remembered.find(sha256_hex(*remember));
  // A token counts only together with the device it was issued for; sent with another deviceId it
  // gets the same refusal as an unknown one.
  if (it == st.remembered.end() || it->second.device != *device_id) return refused();
  const Token& t = it->second;
  Account* account = st.accounts.contains(t.owner) ? &st.accounts[t.owner] : nullptr;
  // A matching token is not enough: once the account is removed or the device is gone from the
  // list, the remembered sign-in ends too.
  if (!account || account->removed || !st.devices.contains(State::device_key(t.owner, t.device))) return refused();
  ++call.server.resumes()[{t.owner, t.device}];
  std::int64_t now = call.now_ms();
  account->last_seen_ms = now;
  // The device was found just above, so operator[] reaches the existing entry and does not create
  // an empty one.
  st.devices[State::device_key(t.owner, t.device)].last_seen_ms = now;
  call.changed();
  return json_reply(json{{"token", issue_session(st, t.owner, t.device, now)}, {"user", account_view(*account)}});
}

Reply logout(Call& call) {
  auto body = call.json_body();
  if (!body) return body.error();
  std::optional<bool> forget;
  if (body->is_object()) {
    auto f = opt_bool(*body, "forgetDevice");
    if (!f) return f.error();
    forget = *f;
  } else if (!body->is_null()) {
    return error_reply(400, "bad-request", "The request body must be a JSON object.");
  }
  call.server.end_session(call.state, call.token_hash);
  if (forget.value_or(false)) {
    // Both owner and device must match, so remembered sign-ins on the account's other devices live
    // on.
    call.server.revoke_remembered(call.state,
                                  [&](const Token& t) { return t.owner == call.owner && t.device == call.device_id; });
  }
  call.changed();
  return json_reply(json::object());
}

Reply server_info(Call& call) {
  // needsSetup uses the same test as setup, so it turns false as soon as the first account exists.
  return json_reply(
      json{{"needsSetup", call.state.accounts.empty()}, {"name", call.state.prefs.name}, {"version", "test"}});
}

}  // namespace

void register_session_routes(Server& server) {
  Router& r = server.api();
  r.add("POST", "/api/login", login);
  r.add("POST", "/api/setup", setup);
  r.add("POST", "/api/session/resume", resume);
  r.add("POST", "/api/logout", RouteOptions{.auth = Auth::session}, logout);
  r.add("GET", "/api/server", RouteOptions{.no_version_check = true}, server_info);
}

}  // namespace testserver
