/*
 * Signs accounts in and out of a server and makes calls in their name. Login and setup share one
 * path that posts without a bearer token, turns known server codes into typed errors and keeps the
 * session. An authorized call uses the cached token and, if the server refuses it, goes once
 * through a resume that trades the remembered sign-in for a new session. Resume and logout take
 * the same lock for an origin and handle, so they don't interleave while they change what is
 * stored locally. The store is held by reference across awaits and must outlive the tasks.
 */
#include "session.h"
#include "overload.h"

#include "store/client.h"
#include "store/credentials.h"

#include <fmt/format.h>

namespace norvane::session {

namespace {

// Filled by position in login, so the member order counts: the first four are all strings, and
// swapping two would still compile but send values under each other's names. replaceDevice is the
// one field that may be absent.
struct LoginRequest {
  std::string handle;
  std::string password;
  std::string deviceId;
  std::string deviceName;
  bool remember = false;
  std::optional<std::string> replaceDevice;
  static constexpr std::string_view json_name = "LoginRequest";
  static constexpr auto json_fields() {
    return std::tuple{json::required("handle", &LoginRequest::handle),
                      json::required("password", &LoginRequest::password),
                      json::required("deviceId", &LoginRequest::deviceId),
                      json::required("deviceName", &LoginRequest::deviceName),
                      json::required("remember", &LoginRequest::remember),
                      json::optional("replaceDevice", &LoginRequest::replaceDevice)};
  }
};

// Also filled by position, with five strings in a row before the flag, so a change of member order
// needs the same change in setup.
struct SetupRequest {
  std::string code;
  std::string handle;
  std::string password;
  std::string deviceId;
  std::string deviceName;
  bool remember = false;
  static constexpr std::string_view json_name = "SetupRequest";
  static constexpr auto json_fields() {
    return std::tuple{json::required("code", &SetupRequest::code),
                      json::required("handle", &SetupRequest::handle),
                      json::required("password", &SetupRequest::password),
                      json::required("deviceId", &SetupRequest::deviceId),
                      json::required("deviceName", &SetupRequest::deviceName),
                      json::required("remember", &SetupRequest::remember)};
  }
};

// Trades a remembered token for a session, bound to this device's id. Used by resume and by a
// logout that has no live session to end.
struct ResumeRequest {
  std::string rememberToken;
  std::string deviceId;
  static constexpr std::string_view json_name = "ResumeRequest";
  static constexpr auto json_fields() {
    return std::tuple{json::required("rememberToken", &ResumeRequest::rememberToken),
                      json::required("deviceId", &ResumeRequest::deviceId)};
  }
};

// Carries logout's own forget argument to the server unchanged.
struct LogoutRequest {
  bool forgetDevice = false;
  static constexpr std::string_view json_name = "LogoutRequest";
  static constexpr auto json_fields() {
    return std::tuple{json::required("forgetDevice", &LogoutRequest::forgetDevice)};
  }
};

// The fallback wrapper: an error with no meaning of its own here keeps its full detail inside.
SessionError client(http::ClientError e) {
  return SessionError{SessionError::Client{std::move(e)}};
}

// Takes one of SessionError's alternatives and returns it ready for a co_return, whatever value
// type the task's expected has.
template <class T>
std::unexpected<SessionError> fail(T variant) {
  return std::unexpected(SessionError{std::move(variant)});
}

// POST of a sign-in body without a bearer token, read as a SessionResponse.
async::Task<std::expected<protocol::SessionResponse, http::ClientError>> post_session(const http::ServerClient& sc,
                                                                                      std::string path,
                                                                                      std::string body) {
  // The client is held by reference while the call runs, so the caller keeps it in its own frame
  // until the task is done. Path and body belong to this task.
  auto op = http::call_raw(sc, "POST", std::move(path), std::nullopt, std::move(body), http::kJsonTimeout);
  auto raw = co_await std::move(op);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  // An answer that can't be decoded comes back as the same error type as a failed call, so callers
  // handle both in one place.
  co_return http::decode_answer<protocol::SessionResponse>(*raw);
}

}  // namespace

// ---- Errors ----

std::string SessionError::text() const {
  // There is no catch-all lambda, so a new alternative must get its text here before this
  // compiles. The literals are wrapped in std::string because every branch of a visit has to
  // return the same type.
  return std::visit(
      Overload{
          [](const BadCredentials& e) { return e.message; },
          [](const Throttled& e) { return e.message; },
          [](const DeviceLimit&) {
            return std::string(
                "Your account is signed in on as many devices as the server allows; sign out on one "
                "of them to use this one.");
          },
          [](const NotSignedIn&) { return std::string("You're not signed in."); },
          [](const Busy&) { return std::string("The server is busy checking passwords; try again in a moment."); },
          [](const BadSetupCode& e) { return e.message; },
          [](const AlreadySetUp& e) { return e.message; },
          [](const Client& e) { return e.error.text(); },
          [](const StoreFailure& e) { return e.error.text(); },
      },
      v);
}

// The structured data that goes with the text. A wrapped client error supplies its own; otherwise
// the object stays empty except for the wait of a throttled call or the device list of a reached
// limit.
json::Value SessionError::keys() const {
  if (auto* c = std::get_if<Client>(&v)) return c->error.keys();
  json::Value::Object o;
  if (auto* t = std::get_if<Throttled>(&v)) o.emplace("retryAfter", json::Value(t->retry_after));
  if (auto* d = std::get_if<DeviceLimit>(&v)) {
    json::Value::Array list;
    for (const auto& dev : d->devices) list.push_back(dev.to_value());
    o.emplace("devices", json::Value(std::move(list)));
  }
  return json::Value(std::move(o));
}

// Gives a meaning to the answers that can come from different requests. Codes that belong to
// signing in or setting up are handled in sign_in before it gets here.
SessionError classify_api_error(http::ClientError error) {
  const auto* s = error.server();
  // Without a server answer there is no status or code to judge, so the error is passed on whole.
  if (!s) return client(std::move(error));
  // Status and code must both match; a 401 with another code stays a client error.
  if (s->status == 401 && s->code == "not-signed-in") return SessionError{SessionError::NotSignedIn{}};
  // For 429 the status alone decides. If the server named no wait, 30 is used, so keys() always
  // has a retryAfter to give.
  if (s->status == 429) return SessionError{SessionError::Throttled{s->message, s->retry_after.value_or(30)}};
  if (s->status == 503 && s->code == "busy") return SessionError{SessionError::Busy{}};
  return client(std::move(error));
}

SessionError from_credentials_error(store::StoreError error) {
  return SessionError{SessionError::StoreFailure{std::move(error)}};
}

// A save can fail in the store, which is reported as such, or in another way, which is treated as
// not being signed in.
SessionError from_credentials_error(credentials::SaveFailure failure) {
  if (auto* error = std::get_if<store::StoreError>(&failure)) return from_credentials_error(std::move(*error));
  return SessionError{SessionError::NotSignedIn{}};
}

// ---- Keeping sessions ----

std::expected<void, SessionError> remembered_session(store::Store& store, const std::string& origin,
                                                     const std::string& handle, const protocol::SessionResponse& answer,
                                                     Remember remember) {
  // The session is cached before the remembered sign-in is touched, so it stays available even if
  // the save or removal below returns an error.
  store.store_session(origin, handle, answer.token);
  // Absent means the caller expressed no wish, as in resume: the remembered sign-in is left
  // exactly as it is.
  if (remember == Remember::Absent) return {};
  if (remember == Remember::Yes) {
    // Asked to remember but given no token: there is nothing to save, and that isn't an error.
    if (!answer.rememberToken) return {};
    auto saved = credentials::save(store.credentials_paths(), origin, handle, *answer.rememberToken);
    if (!saved) return std::unexpected(from_credentials_error(std::move(saved.error())));
    return {};
  }
  // An explicit No also removes a sign-in remembered earlier for this origin and handle.
  auto forgotten = credentials::forget(store.credentials_paths(), origin, handle);
  if (!forgotten) return std::unexpected(from_credentials_error(std::move(forgotten.error())));
  return {};
}

// ---- Log in and set up ----

namespace {

// The common part of login and setup. is_setup picks which server codes get their own error: a
// device limit or bad credentials only for a login, a bad code or a finished setup only for a
// setup.
async::Task<std::expected<protocol::AccountView, SessionError>> sign_in(store::Store& store, std::string origin,
                                                                        std::string handle, std::string path,
                                                                        std::string body, bool remember,
                                                                        bool is_setup) {
  auto sc = store.client_for(origin);
  if (!sc) co_return std::unexpected(classify_api_error(std::move(sc.error())));
  auto op = post_session(*sc, std::move(path), std::move(body));
  auto answer = co_await std::move(op);
  if (!answer) {
    // e refers into the answer and s points into e, so messages are copied out and e is moved only
    // in the last return.
    http::ClientError& e = answer.error();
    if (const auto* s = e.server()) {
      if (!is_setup && s->code == "device-limit") {
        std::vector<protocol::DeviceView> devices;
        // A missing or unreadable list leaves the devices empty; the caller still learns that the
        // limit was reached.
        if (const json::Value* d = s->body.find("devices"))
          if (auto list = protocol::read_device_list(*d)) devices = std::move(*list);
        co_return fail(SessionError::DeviceLimit{std::move(devices)});
      }
      // These checks go by the code and not by the status, and they come before the general
      // classification, which would leave them as plain client errors.
      if (!is_setup && s->code == "bad-credentials") co_return fail(SessionError::BadCredentials{s->message});
      if (is_setup && s->code == "bad-setup-code") co_return fail(SessionError::BadSetupCode{s->message});
      if (is_setup && s->code == "already-set-up") co_return fail(SessionError::AlreadySetUp{s->message});
    }
    co_return std::unexpected(classify_api_error(std::move(e)));
  }
  // The answer counts as a sign-in only once it is kept: a failure to save or remove the
  // remembered token is returned in place of the account.
  auto kept = remembered_session(store, origin, handle, *answer, remember ? Remember::Yes : Remember::No);
  if (!kept) co_return std::unexpected(std::move(kept.error()));
  co_return std::move(answer->user);
}

}  // namespace

async::Task<std::expected<protocol::AccountView, SessionError>> login(store::Store& store, std::string origin,
                                                                      std::string handle, std::string password,
                                                                      bool remember,
                                                                      std::optional<std::string> replace_device) {
  // The request and the stored session use the same canonical handle. token and resume do no such
  // conversion, so their callers need to pass this form.
  std::string canonical = store::canonical_handle(handle);
  LoginRequest body{canonical, std::move(password),      store.device_id(), store.device_name(),
                    remember,  std::move(replace_device)};
  // remember is used twice: in the body it tells the server, and as an argument it decides what is
  // kept on this computer.
  auto op = sign_in(store, std::move(origin), canonical, "/api/login", json::to_json(body), remember, false);
  co_return co_await std::move(op);
}

async::Task<std::expected<protocol::AccountView, SessionError>> setup(store::Store& store, std::string origin,
                                                                      std::string code, std::string handle,
                                                                      std::string password, bool remember) {
  std::string canonical = store::canonical_handle(handle);
  SetupRequest body{std::move(code), canonical, std::move(password), store.device_id(), store.device_name(), remember};
  // The final true selects setup's own error codes. There is no device to replace here, so the
  // body has no field for it.
  auto op = sign_in(store, std::move(origin), canonical, "/api/setup", json::to_json(body), remember, true);
  co_return co_await std::move(op);
}

// ---- Resume and tokens ----

async::Task<std::expected<std::string, SessionError>> resume(store::Store& store, std::string origin,
                                                             std::string handle, std::string refused) {
  // refused is the token the server has just turned down, or empty if there was none. The lock
  // lets one resume at a time run for an origin and handle; the guard holds it until the task
  // ends, through the request as well.
  auto lock = store.resume_lock(origin, handle);
  auto locking = lock->lock();
  auto guard = co_await std::move(locking);

  if (auto cached = store.cached_session(origin, handle)) {
    // Say two calls both had T1 refused. The first resumes and caches T2; the second, waiting on
    // the lock, then finds T2 differs from T1 and returns it without a request of its own.
    if (*cached != refused) co_return *cached;
    // The cached token is the refused one, so it is dropped; left there, token would hand it out
    // again.
    store.take_session(origin, handle);
  }
  auto remembered = credentials::load(store.credentials_paths(), origin, handle);
  if (!remembered) co_return std::unexpected(from_credentials_error(std::move(remembered.error())));
  // A stored sign-in that can't be used is removed, so the next attempt finds none. The user has
  // to sign in again either way.
  if (std::holds_alternative<credentials::Unusable>(*remembered)) {
    auto gone = credentials::forget(store.credentials_paths(), origin, handle);
    if (!gone) co_return std::unexpected(from_credentials_error(std::move(gone.error())));
    co_return fail(SessionError::NotSignedIn{});
  }
  if (std::holds_alternative<credentials::NotFound>(*remembered)) co_return fail(SessionError::NotSignedIn{});
  ResumeRequest body{std::get<credentials::Found>(*remembered).token, store.device_id()};

  auto sc = store.client_for(origin);
  if (!sc) co_return std::unexpected(classify_api_error(std::move(sc.error())));
  auto op = post_session(*sc, "/api/session/resume", json::to_json(body));
  auto answer = co_await std::move(op);
  if (!answer) {
    SessionError e = classify_api_error(std::move(answer.error()));
    // Only a clear refusal removes the remembered sign-in. After a failed connection, a busy
    // server or throttling it is kept, so that a later attempt can still use it.
    if (e.is<SessionError::NotSignedIn>()) {
      auto gone = credentials::forget(store.credentials_paths(), origin, handle);
      if (!gone) co_return std::unexpected(from_credentials_error(std::move(gone.error())));
    }
    co_return std::unexpected(std::move(e));
  }
  (void)remembered_session(store, origin, handle, *answer, Remember::Absent);
  // The token is read back from the store, so callers get what is cached there, and an error if
  // nothing is.
  if (auto now = store.cached_session(origin, handle)) co_return *now;
  co_return fail(SessionError::NotSignedIn{});
}

async::Task<std::expected<std::string, SessionError>> token(store::Store& store, std::string origin,
                                                            std::string handle) {
  // Hands out a cached token without the lock and without asking the server, so it may have ended
  // already; call_authed_raw deals with that refusal.
  if (auto cached = store.cached_session(origin, handle)) co_return *cached;
  // The empty string stands for no refused token, so a session that another task cached while this
  // one waited for the lock is taken.
  auto op = resume(store, std::move(origin), std::move(handle), std::string());
  co_return co_await std::move(op);
}

// Sends the request at most twice: once with the token at hand and, if that is refused as not
// signed in, once more with a renewed one.
async::Task<std::expected<std::string, SessionError>> call_authed_raw(store::Store& store, std::string origin,
                                                                      std::string handle, std::string method,
                                                                      std::string path,
                                                                      std::optional<std::string> body_json) {
  auto sc = store.client_for(origin);
  if (!sc) co_return std::unexpected(classify_api_error(std::move(sc.error())));
  auto getting = token(store, origin, handle);
  auto tok = co_await std::move(getting);
  if (!tok) co_return std::unexpected(std::move(tok.error()));
  // Method, path and body are copied, not moved, because the second attempt sends the same ones.
  auto first_op = http::call_raw(*sc, method, path, *tok, body_json, http::kJsonTimeout);
  auto first = co_await std::move(first_op);
  if (first) co_return std::move(*first);
  // Any other failure, including a 401 with a different code, is returned without a resume.
  if (!first.error().is(401, "not-signed-in")) co_return std::unexpected(classify_api_error(std::move(first.error())));
  // Naming the refused token keeps resume from returning that same one out of the cache.
  auto resuming = resume(store, origin, handle, *tok);
  auto renewed = co_await std::move(resuming);
  if (!renewed) co_return std::unexpected(std::move(renewed.error()));
  auto again_op = http::call_raw(*sc, method, path, *renewed, body_json, http::kJsonTimeout);
  auto again = co_await std::move(again_op);
  // A second refusal ends here as an error; there is no further round, so a server that refuses
  // every token can't cause a loop.
  if (!again) co_return std::unexpected(classify_api_error(std::move(again.error())));
  co_return std::move(*again);
}

// ---- Log out ----

async::Task<std::expected<bool, SessionError>> logout(store::Store& store, std::string origin, std::string handle,
                                                      bool forget) {
  // A resume of this session that is under way (it read the remembered sign-in before it was removed)
  // ends first, and the token it keeps goes with the rest; else it would cache a session after the
  // sign-out, and this computer would stay signed in. The lock is let go before the server is told.
  auto lock = store.resume_lock(origin, handle);
  auto locking = lock->lock();
  auto guard = co_await std::move(locking);
  // Copied before it is taken out of the cache, because the server is told with this token further
  // down.
  std::optional<std::string> session = store.cached_session(origin, handle);
  store.take_session(origin, handle);
  std::optional<std::string> remember_token;
  // A load that fails is not reported: there is just no token to resume with later, and the
  // removal below is still tried.
  if (auto r = credentials::load(store.credentials_paths(), origin, handle))
    if (auto* found = std::get_if<credentials::Found>(&*r)) remember_token = found->token;
  // If the remembered sign-in can't be removed, the logout stops with that error before the server
  // is contacted. The cached session is gone by then.
  if (auto gone = credentials::forget(store.credentials_paths(), origin, handle); !gone)
    co_return std::unexpected(from_credentials_error(std::move(gone.error())));
  guard.release();

  std::optional<std::string> bearer = session;
  // Allows one resume for the whole logout, which bounds the loop to two passes. Example: the held
  // session gets a 401, the next pass resumes and logs out again, and a 401 there returns true
  // because this is already set.
  bool resumed = false;
  for (;;) {
    // Opens a session just to end it: the server is to forget the device, but there is no live
    // token to ask with.
    if (!bearer && forget && remember_token && !resumed) {
      resumed = true;
      auto sc = store.client_for(origin);
      if (!sc) co_return std::unexpected(classify_api_error(std::move(sc.error())));
      ResumeRequest body{*remember_token, store.device_id()};
      auto op = post_session(*sc, "/api/session/resume", json::to_json(body));
      auto answer = co_await std::move(op);
      if (answer) {
        // Kept in this local and not in the store, so the logout leaves no cached session behind.
        bearer = answer->token;
      } else if (std::holds_alternative<http::ClientError::Transport>(answer.error().v)) {
        co_return false;  // the server keeps the remembered sign-in it couldn't be told to forget
      } else if (answer.error().trust()) {
        // Refused before anything was sent (its certificate is no longer the trusted one): the server
        // wasn't told either, and the refusal is reported as it is when a session is held.
        co_return std::unexpected(classify_api_error(std::move(answer.error())));
      }
    }
    // No session was held and none was opened, so there is no token to send a logout with; the
    // local part is already done.
    if (!bearer) co_return true;

    auto sc = store.client_for(origin);
    if (!sc) co_return std::unexpected(classify_api_error(std::move(sc.error())));
    auto op =
        http::call_raw(*sc, "POST", "/api/logout", *bearer, json::to_json(LogoutRequest{forget}), http::kJsonTimeout);
    auto answer = co_await std::move(op);
    if (answer) {
      // A success status is not enough: the body has to read as JSON, or the answer is reported as
      // an error.
      if (auto any = http::decode_answer<json::Value>(*answer); !any)
        co_return std::unexpected(classify_api_error(std::move(any.error())));
      co_return true;
    }
    http::ClientError& e = answer.error();
    // False means signed out on this computer while the server couldn't be told; true means there
    // is nothing more to tell it.
    if (std::holds_alternative<http::ClientError::Transport>(e.v)) co_return false;
    // Any 401 counts here, whatever its code, unlike in call_authed_raw.
    if (const auto* s = e.server(); s && s->status == 401) {
      // The session held had already ended there, so nothing was forgotten: a sign-out that forgets
      // opens one more with the remembered sign-in and ends that, or the server would go on accepting it.
      if (forget && remember_token && !resumed) {
        // With the bearer cleared, the next pass goes into the resume branch above.
        bearer.reset();
        continue;
      }
      co_return true;
    }
    co_return std::unexpected(classify_api_error(std::move(e)));
  }
}

}  // namespace norvane::session
