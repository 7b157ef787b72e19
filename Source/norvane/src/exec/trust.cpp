// The trust commands: how this computer trusts a server's certificate.
#include <fmt/format.h>

#include "exec/session_commands.h"
#include "http.h"
#include "store/client.h"
#include "tls.h"

namespace norvane::exec::session {

namespace {

using Object = json::Value::Object;

// The word a plain look reports as "trust". Unknown breaks out of the switch to share the last
// return, so a host with no known policy reads as "untrusted".
std::string_view policy_word(const store::TrustPolicy& policy) {
  switch (policy.kind) {
    case store::TrustPolicy::Kind::Plain:
      return "plain";
    case store::TrustPolicy::Kind::Pin:
      return "pin";
    case store::TrustPolicy::Kind::Ca:
      return "ca";
    case store::TrustPolicy::Kind::Unknown:
      break;
  }
  return "untrusted";
}

// Only the ends and the letter case are touched; whether it looks like a fingerprint isn't checked.
std::string upper_fingerprint(std::string_view typed) {
  return store::upper_case(store::trim_space(typed));
}

}  // namespace

// Pins, looks or trusts through an authority, tested in that order. A given fingerprint is stored
// without contacting the server, so --ca has no effect beside it; the other two paths need a
// successful probe first.
async::Task<Result> trust(const CommandContext& ctx, const cli::Trust& c) {
  auto origin = sign_in_origin(ctx, c.host);
  if (!origin) co_return std::unexpected(std::move(origin.error()));
  auto& st = ctx.store();
  if (c.fingerprint) {
    const std::string fp = upper_fingerprint(*c.fingerprint);
    auto pinned = st.with_trust([&](store::TrustFile& t) { return t.pin_host(*origin, fp); });
    if (!pinned) co_return std::unexpected(error_from_store(pinned.error()));
    co_return json::Value(
        Object{{"fingerprint", json::Value(fp)}, {"host", json::Value(*origin)}, {"mode", json::Value("pin")}});
  }
  const bool ca_disabled = st.with_trust([](store::TrustFile& t) { return t.caDisabled; });
  // The second argument turns the authorities off for a plain look while the policy disables them,
  // so caValid is then false. With --ca it is false whatever the policy says, because an explicit
  // request has to be checked against the authorities.
  auto probe = co_await tls::probe_server(*origin, ca_disabled && !c.ca);
  // Only a probe that got no certificate fails here; one that no authority vouches for is a
  // successful probe with trusted false.
  if (!probe)
    co_return std::unexpected(ExecError::with_code(kUnreachable, http::describe_connect_error(*origin, probe.error())));
  // A look stores nothing. caValid comes from the probe and trust from the store, so they can
  // differ: a pinned self-signed server gives false and "pin".
  if (!c.ca) {
    const auto policy = st.trust_policy_for(*origin);
    co_return json::Value(Object{{"caValid", json::Value(probe->trusted)},
                                 {"fingerprint", json::Value(probe->fingerprint)},
                                 {"host", json::Value(*origin)},
                                 {"notAfter", json::Value(probe->not_after)},
                                 {"notBefore", json::Value(probe->not_before)},
                                 {"subject", json::Value(probe->subject)},
                                 {"trust", json::Value(policy_word(policy))}});
  }
  if (!probe->trusted) {
    std::string bare = *origin;
    if (bare.starts_with("https://")) bare.erase(0, 8);
    co_return std::unexpected(ExecError::with_code(
        kUnreachable, fmt::format("No certificate authority vouches for {}'s certificate; run 'norvane trust {} "
                                  "--fingerprint FINGERPRINT' with the fingerprint the server printed instead.",
                                  *origin, bare)));
  }
  // Looked up after the vouching check, so a pinned server with a self-signed certificate gets the
  // error above, with or without --force. No entry, or one that isn't a pin, needs no force.
  const auto entry = st.with_trust([&](store::TrustFile& t) { return t.get_host(*origin); });
  if (entry && entry->mode == store::TrustMode::Pin && !c.force) {
    co_return std::unexpected(ExecError::with_code(
        kRefused, fmt::format("{} is already trusted by its fingerprint; pass --force to trust it through its "
                              "certificate authority instead.",
                              *origin)));
  }
  auto kept = st.with_trust([&](store::TrustFile& t) { return t.set_host(*origin, true, probe->fingerprint); });
  if (!kept) co_return std::unexpected(error_from_store(kept.error()));
  co_return json::Value(Object{{"host", json::Value(*origin)}, {"mode", json::Value("ca")}});
}

// Works on the trust file alone. Forgetting a host that has no entry succeeds with "forgotten"
// false.
Result forget(const CommandContext& ctx, const cli::Forget& c) {
  auto origin = sign_in_origin(ctx, c.host);
  if (!origin) return std::unexpected(std::move(origin.error()));
  auto removed = ctx.store().with_trust([&](store::TrustFile& t) { return t.remove_host(*origin); });
  if (!removed) return std::unexpected(error_from_store(removed.error()));
  return json::Value(Object{{"forgotten", json::Value(*removed)}, {"host", json::Value(*origin)}});
}

Result trust_policy(const CommandContext& ctx, const cli::TrustPolicy& c) {
  auto& st = ctx.store();
  std::size_t dropped = 0;
  if (c.disable_ca || c.enable_ca) {
    // One of the two flags is set here, so a false disable_ca means enable; if both were set,
    // disabling would win.
    auto changed = st.with_trust([&](store::TrustFile& t) { return t.set_ca_disabled(c.disable_ca); });
    if (!changed) return std::unexpected(error_from_store(changed.error()));
    if (c.disable_ca) dropped = *changed;
  }
  // Read again after any change, so the answer gives the stored state whether or not a flag was
  // passed.
  const bool disabled = st.with_trust([](store::TrustFile& t) { return t.caDisabled; });
  Object members;
  members.emplace("caDisabled", json::Value(disabled));
  members.emplace("dropped", json::Value(dropped));
  return session::answer(std::move(members));
}

}  // namespace norvane::exec::session
