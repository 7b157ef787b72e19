/*
 * Signs accounts in and out of a server and settles how that server's certificate is trusted. Each
 * handler first turns the typed server text into an origin, which then serves for the store, the
 * trust entries and the announcements. `login`, `setup` and `logout` return the reply's outcome
 * together with an optional sign-in change, which the caller broadcasts. `probe` and `trust`
 * return an outcome alone and work on the same trust file: `probe` may record a server that a
 * certificate authority vouches for, while `trust` writes what the request asks for.
 */
#include "daemon/messages/answers.h"
#include "daemon/messages/request.h"
#include "daemon/requests/requests.h"
#include "daemon/server/lookups.h"
#include "daemon/server/state.h"
#include "engine.h"
#include "session.h"
#include "store/client.h"
#include "store/origin.h"
#include "tls.h"

namespace norvane::daemon::requests {
namespace {

// Keeps the error's keys beside its text, so the reply carries more than a sentence to show.
RequestFailure session_failure(const session::SessionError& error) {
  return {error.text(), server::error_keys(error)};
}

// Records the account the server answered as the current sign-in; a list that can't be read or
// written leaves the sign-in standing.
SignedIn signed_in(const server::ServiceState& state, const std::string& origin, const protocol::AccountView& user) {
  if (auto registry = store::load_registry(state.engine->config_dir()))
    (void)registry->set_current(origin, user.handle);
  // Success and the change are reported even when the registry step above failed. `retry_after`
  // stays empty, as it belongs to throttled logins.
  json::Value::Object data{{"user", messages::account_value(user)}};
  return {json::Value(std::move(data)), SignInChange{origin, true, std::nullopt}};
}

// Brings a typed fingerprint to the form that gets pinned: " ab:9f " becomes "AB:9F". Only the
// letters a to z are changed, whatever the locale; separators stay as typed.
std::string upper_fingerprint(std::string_view typed) {
  std::string out = store::trim_space(typed);
  for (char& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return out;
}

}  // namespace

async::Task<SignedIn> login(StatePtr state, messages::op::Login request) {
  auto origin = store::server_origin(request.server);
  if (!origin) co_return SignedIn{std::unexpected(RequestFailure{origin.error()}), std::nullopt};
  auto store = state->engine->store();
  // `request` and `origin` are held in this coroutine's frame, so they outlast the wait even if
  // the session task refers to them.
  auto signing =
      session::login(*store, *origin, request.handle, request.password, request.remember, request.replaceDevice);
  auto user = co_await std::move(signing);
  if (!user) {
    // Being throttled is the one failure that is announced: the change says not signed in and
    // carries the wait in `retry_after`. For other failures it stays empty and nothing is
    // broadcast.
    std::optional<SignInChange> change;
    if (const auto* throttled = std::get_if<session::SessionError::Throttled>(&user.error().v))
      change = SignInChange{*origin, false, throttled->retry_after};
    co_return SignedIn{std::unexpected(session_failure(user.error())), change};
  }
  co_return signed_in(*state, *origin, *user);
}

// Works as `login` does but also hands over the request's code, and it announces no failure,
// throttled or not. Success goes through `signed_in`, so the new account becomes the current one
// as well.
async::Task<SignedIn> setup(StatePtr state, messages::op::Setup request) {
  auto origin = store::server_origin(request.server);
  if (!origin) co_return SignedIn{std::unexpected(RequestFailure{origin.error()}), std::nullopt};
  auto store = state->engine->store();
  auto setting_up = session::setup(*store, *origin, request.code, request.handle, request.password, request.remember);
  auto user = co_await std::move(setting_up);
  if (!user) co_return SignedIn{std::unexpected(session_failure(user.error())), std::nullopt};
  co_return signed_in(*state, *origin, *user);
}

async::Task<SignedIn> logout(StatePtr state, messages::op::Logout request) {
  auto origin = store::server_origin(request.server);
  // A failed `origin` can't be dereferenced, so a substitute is passed to the lookup. Whatever the
  // lookup then gives, the next test refuses the request.
  auto handle = server::account_for_server(*state, origin ? *origin : std::string());
  // Both cases share one refusal, which quotes the server as typed because there may be no origin
  // to name.
  if (!origin || !handle)
    co_return SignedIn{std::unexpected(RequestFailure{"not signed in to " + request.server}), std::nullopt};
  auto store = state->engine->store();
  auto leaving = session::logout(*store, *origin, *handle, request.forgetDevice);
  auto told = co_await std::move(leaving);
  // A failed logout carries no change, so front ends aren't told that the account left.
  if (!told) co_return SignedIn{std::unexpected(session_failure(told.error())), std::nullopt};
  // The sign-out is announced whatever value `serverTold` has; that value only goes into the
  // reply.
  co_return SignedIn{json::Value(json::Value::Object{{"serverTold", json::Value(*told)}}),
                     SignInChange{*origin, false, std::nullopt}};
}

// Works in two stages: a server without a trust policy is first looked at over TLS, then the
// server is asked for its information through the store's client. "unknown", "trusted" and
// "changed" are all successful outcomes, so a front end must read `trust` and not just whether the
// reply is ok.
async::Task<Outcome> probe(StatePtr state, messages::op::Probe request) {
  using Object = json::Value::Object;
  auto origin = store::server_origin(request.server);
  if (!origin) co_return std::unexpected(RequestFailure{origin.error()});
  auto store = state->engine->store();
  // With a policy already recorded the TLS look is skipped, and the request further down shows
  // whether the server still fits it.
  if (store->trust_policy_for(*origin).kind == store::TrustPolicy::Kind::Unknown) {
    const bool ca_disabled = store->with_trust([](store::TrustFile& t) { return t.caDisabled; });
    auto probing = tls::probe_server(*origin, ca_disabled);
    auto seen = co_await std::move(probing);
    if (!seen) co_return std::unexpected(RequestFailure{"can't reach " + *origin + ": " + seen.error()});
    // Nothing is recorded on this path. The certificate's details go back to the front end, and a
    // later `trust` request can pin the fingerprint.
    if (!seen->trusted)
      co_return json::Value(Object{{"fingerprint", json::Value(seen->fingerprint)},
                                   {"notAfter", json::Value(seen->not_after)},
                                   {"notBefore", json::Value(seen->not_before)},
                                   {"origin", json::Value(*origin)},
                                   {"subject", json::Value(seen->subject)},
                                   {"trust", json::Value("unknown")}});
    // A certificate authority vouches for it: trusted automatically from now on.
    auto kept = store->with_trust([&](store::TrustFile& t) { return t.set_host(*origin, false, seen->fingerprint); });
    // If the entry can't be kept, the probe ends here instead of reporting a trust that wasn't
    // saved.
    if (!kept) co_return std::unexpected(RequestFailure{kept.error().text()});
  }
  auto client = store->client_for(*origin);
  if (!client) co_return std::unexpected(RequestFailure{client.error().text()});
  auto asking = http::call_json<json::Value>(*client, "GET", "/api/server");
  auto info = co_await std::move(asking);
  if (info)
    co_return json::Value(
        Object{{"info", std::move(*info)}, {"origin", json::Value(*origin)}, {"trust", json::Value("trusted")}});
  // Only a changed identity becomes an answer, with the expected and the presented fingerprint
  // side by side. Other trust errors fall through to the plain failure below, as network errors
  // do.
  if (const auto* refused = info.error().trust())
    if (const auto* changed = std::get_if<http::TrustError::IdentityChanged>(&refused->v))
      co_return json::Value(Object{{"expected", json::Value(changed->expected)},
                                   {"fingerprint", json::Value(changed->presented)},
                                   {"origin", json::Value(*origin)},
                                   {"trust", json::Value("changed")}});
  co_return std::unexpected(RequestFailure{info.error().text()});
}

// A fingerprint takes precedence: when one is sent, `ca` isn't looked at.
Outcome trust(server::ServiceState& state, const messages::op::Trust& request) {
  auto origin = store::server_origin(request.server);
  if (!origin) return std::unexpected(RequestFailure{origin.error()});
  auto& st = *state.engine->store();
  // A default `std::expected<void, ...>` holds success, so a request with neither a fingerprint
  // nor a true `ca` writes nothing and gets the empty object.
  std::expected<void, store::StoreError> written;
  if (request.fingerprint) {
    const std::string fp = upper_fingerprint(*request.fingerprint);
    written = st.with_trust([&](store::TrustFile& t) { return t.pin_host(*origin, fp); });
  } else if (request.ca.value_or(false)) {
    // Replacing a pinned fingerprint takes `force`, as on the command line.
    const auto entry = st.with_trust([&](store::TrustFile& t) { return t.get_host(*origin); });
    // `force` is needed only when a pinned entry with a fingerprint exists. The "needs-force" code
    // lets a front end tell this refusal from others and ask again.
    if (entry && entry->mode == store::TrustMode::Pin && entry->fingerprint && !request.force)
      return std::unexpected(RequestFailure{
          *origin + " is already trusted by its fingerprint; send force to trust it through its certificate "
                    "authority instead.",
          json::Value(json::Value::Object{{"code", json::Value("needs-force")}})});
    // The new entry is given no fingerprint, unlike the one `probe` records, which keeps the
    // fingerprint it has seen.
    written = st.with_trust([&](store::TrustFile& t) { return t.set_host(*origin, true, std::nullopt); });
  }
  // Checks whichever write ran above, so a trust file that couldn't be updated is reported as a
  // failure.
  if (!written) return std::unexpected(RequestFailure{written.error().text()});
  return json::Value(json::Value::Object{});
}

}  // namespace norvane::daemon::requests
