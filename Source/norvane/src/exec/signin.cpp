// The sign-in commands and the session executor's entry.
#include <fmt/format.h>

#include "exec/context.h"
#include "exec/session_commands.h"
#include "session.h"
#include "store/client.h"
#include "store/origin.h"
#include "tls.h"

namespace norvane::exec::session {

namespace {

using Object = json::Value::Object;

// Carries the store's own parse error out as a message-only failure, so a malformed address ends
// the command before a connection is tried.
std::expected<std::string, ExecError> origin_of(std::string_view address) {
  auto origin = store::server_origin(address);
  if (!origin) return std::unexpected(ExecError::message_only(std::move(origin.error())));
  return std::move(*origin);
}

// A handle given on the command wins over NORVANE_USER, and both pass through canonical_handle so
// later steps see one spelling. Nullopt means neither was given, which callers treat differently:
// login falls back to the resolved account, while setup refuses.
std::optional<std::string> typed_handle(const CommandContext& ctx, const std::optional<std::string>& field) {
  if (field) return store::canonical_handle(*field);
  if (auto user = env_value(ctx, "NORVANE_USER")) return store::canonical_handle(*user);
  return std::nullopt;
}

std::string host_port(std::string_view origin) {
  constexpr std::string_view kHttps = "https://";
  if (origin.starts_with(kHttps)) origin.remove_prefix(kHttps.size());
  return std::string(origin);
}

// Before a password goes to a server this computer doesn't trust yet: trust it when a certificate
// authority vouches for it, else show its fingerprint and stop.
async::Task<std::expected<void, ExecError>> first_use_check(const CommandContext& ctx, const std::string& origin) {
  auto& st = ctx.store();
  // Any policy other than Unknown ends the check without a probe, so a decision already stored for
  // this origin is neither asked about again nor overwritten here.
  if (st.trust_policy_for(origin).kind != store::TrustPolicy::Kind::Unknown) co_return std::expected<void, ExecError>{};
  // Copied out as a plain bool so that nothing refers to the trust file while the coroutine is
  // suspended in the probe.
  const bool ca_disabled = st.with_trust([](store::TrustFile& t) { return t.caDisabled; });
  auto probe = co_await tls::probe_server(origin, ca_disabled);
  if (!probe)
    co_return std::unexpected(ExecError::with_code(kUnreachable, http::describe_connect_error(origin, probe.error())));
  if (probe->trusted) {
    // Records the fingerprint the probe saw. If it can't be saved, the sign-in stops here, before
    // the password has even been read.
    auto kept = st.with_trust([&](store::TrustFile& t) { return t.set_host(origin, false, probe->fingerprint); });
    if (!kept) co_return std::unexpected(error_from_store(kept.error()));
    co_return std::expected<void, ExecError>{};
  }
  const std::string host = host_port(origin);
  ExecError e = ExecError::with_code(
      kUnreachable,
      fmt::format("This computer doesn't trust {} yet. Its certificate's fingerprint is {}; if that's the "
                  "one the server printed when it started, run 'norvane trust {} --fingerprint {}'.",
                  host, probe->fingerprint, host, probe->fingerprint));
  // The same facts in structured form for callers that don't parse the message. The host member
  // holds the full origin, scheme included, whereas the message uses the shortened host.
  e.data = json::Value(Object{{"fingerprint", json::Value(probe->fingerprint)},
                              {"host", json::Value(origin)},
                              {"notAfter", json::Value(probe->not_after)},
                              {"notBefore", json::Value(probe->not_before)},
                              {"subject", json::Value(probe->subject)}});
  co_return std::unexpected(std::move(e));
}

// Nothing here prompts. With NORVANE_PASSWORD unset, the answer is an "ask" failure naming the
// missing value, and the command ends without contacting the server to sign in.
std::expected<std::string, ExecError> password_of(const CommandContext& ctx) {
  if (auto password = env_value(ctx, "NORVANE_PASSWORD")) return std::move(*password);
  return std::unexpected(ExecError::ask(
      "A password is needed; run this in a terminal to be asked for it, or set NORVANE_PASSWORD.", "password"));
}

ExecError sign_in_error(const norvane::session::SessionError& error) {
  using E = norvane::session::SessionError;
  // The device limit is handled apart from other failures because its answer must also carry the
  // list of devices; the rest go through the general client error mapping.
  if (const auto* limit = std::get_if<E::DeviceLimit>(&error.v)) {
    ExecError e = ExecError::with_code(kRefused, error.text());
    json::Value::Array devices;
    for (const auto& device : limit->devices) {
      // Error data is made of json::Value, so each device is written as JSON text and parsed back
      // into one. A device whose text doesn't parse is left out of the list.
      auto value = json::parse_value(json::to_json(device));
      if (value) devices.push_back(std::move(*value));
    }
    e.data = json::Value(Object{{"devices", json::Value(std::move(devices))}});
    return e;
  }
  return error_from_client(error);
}

// After the server accepted the sign-in: this account is the current one.
Result signed_in(const CommandContext& ctx, const std::string& origin, const protocol::AccountView& account) {
  // Runs only once the server has accepted the sign-in, so a registry that can't be loaded or
  // updated fails the command although the session was already granted. The handle stored and
  // answered is the one in the server's reply, not the one typed.
  auto registry = store::load_registry(ctx.store().config_dir());
  if (!registry) return std::unexpected(error_from_store(registry.error()));
  if (auto set = registry->set_current(origin, account.handle); !set)
    return std::unexpected(error_from_store(set.error()));
  return json::Value(Object{{"server", json::Value(origin)}, {"user", json::Value(account.handle)}});
}

}  // namespace

Result answer(json::Value::Object members) {
  return json::Value(std::move(members));
}

std::expected<std::string, ExecError> sign_in_origin(const CommandContext& ctx,
                                                     const std::optional<std::string>& typed) {
  // The first source present decides: a malformed typed address is an error and doesn't fall
  // through to NORVANE_SERVER. The account is resolved only when neither is given, so naming a
  // server works even where none can be resolved.
  if (typed) return origin_of(*typed);
  if (auto named = env_value(ctx, "NORVANE_SERVER")) return origin_of(*named);
  auto account = resolve_server(ctx);
  if (!account) return std::unexpected(std::move(account.error()));
  // The resolved origin is normalised like the other two, so trust lookups and the registry get
  // the same form whichever source was used.
  return origin_of(account->origin);
}

// The order matters: origin and handle are settled first, then trust, and the password is read
// only after the trust check passes. Moving the sign-in ahead of that check would send the
// password to a server whose certificate nobody has accepted.
async::Task<Result> login(const CommandContext& ctx, const cli::Login& c) {
  auto origin = sign_in_origin(ctx, c.server);
  if (!origin) co_return std::unexpected(std::move(origin.error()));
  auto handle = typed_handle(ctx, c.user);
  if (!handle) {
    // Failing to resolve an account isn't an error at this point; the handle just stays empty, and
    // the check below asks for --user instead.
    if (auto account = resolve_server(ctx)) handle = account->handle;
  }
  if (!handle) co_return std::unexpected(ExecError::message_only("Say who to sign in as; pass --user @handle."));
  if (auto checked = co_await first_use_check(ctx, *origin); !checked)
    co_return std::unexpected(std::move(checked.error()));
  auto password = password_of(ctx);
  if (!password) co_return std::unexpected(std::move(password.error()));
  auto account =
      co_await norvane::session::login(ctx.store(), *origin, *handle, *password, c.remember, c.replace_device);
  if (!account) co_return std::unexpected(sign_in_error(account.error()));
  co_return signed_in(ctx, *origin, *account);
}

// Follows the same order as login but takes the server only from the command, never from
// NORVANE_SERVER or the current account, since the setup code belongs to one particular server.
async::Task<Result> setup(const CommandContext& ctx, const cli::Setup& c) {
  auto origin = origin_of(c.server);
  if (!origin) co_return std::unexpected(std::move(origin.error()));
  auto handle = typed_handle(ctx, c.user);
  // There is no fallback to a resolved account, because the admin account is about to be created
  // and its name has to be chosen.
  if (!handle)
    co_return std::unexpected(ExecError::message_only("Choose a handle for your admin account; pass --user @handle."));
  if (auto checked = co_await first_use_check(ctx, *origin); !checked)
    co_return std::unexpected(std::move(checked.error()));
  auto password = password_of(ctx);
  if (!password) co_return std::unexpected(std::move(password.error()));
  auto account = co_await norvane::session::setup(ctx.store(), *origin, c.code, *handle, *password, c.remember);
  if (!account) co_return std::unexpected(sign_in_error(account.error()));
  co_return signed_in(ctx, *origin, *account);
}

async::Task<Result> logout(const CommandContext& ctx, const cli::Logout& c) {
  // Logout takes no address of its own; it acts on whichever account the context resolves to.
  auto account = resolve_server(ctx);
  if (!account) co_return std::unexpected(std::move(account.error()));
  auto told = co_await norvane::session::logout(ctx.store(), account->origin, account->handle, c.forget);
  // Only an error ends the command as a failure. A value, whatever it says, counts as success and
  // is passed on as serverTold.
  if (!told) co_return std::unexpected(error_from_client(told.error()));
  co_return json::Value(Object{{"server", json::Value(account->origin)},
                               {"serverTold", json::Value(*told)},
                               {"user", json::Value(account->handle)}});
}

Result whoami(const CommandContext& ctx) {
  auto& st = ctx.store();
  // Built once for both answers below. The move in the first branch can't spoil the second,
  // because that branch returns.
  json::Value device(Object{{"id", json::Value(st.device_id())}, {"name", json::Value(st.device_name())}});
  // With a workspace entry, the server and handle come from that entry rather than from the
  // resolved account. Without one, the answer keeps the same keys but leaves project and workspace
  // as empty values, so readers needn't test for missing members.
  if (auto entry = load_registry(ctx)) {
    return json::Value(Object{{"device", std::move(device)},
                              {"host", json::Value(entry->origin)},
                              {"project", json::Value(Object{{"id", json::Value(entry->projectId)},
                                                             {"name", json::Value(entry->projectName)}})},
                              {"username", json::Value(entry->handle)},
                              {"workspace", json::Value(entry->root)}});
  }
  auto account = resolve_server(ctx);
  if (!account) return std::unexpected(std::move(account.error()));
  return json::Value(Object{{"device", std::move(device)},
                            {"host", json::Value(account->origin)},
                            {"project", json::Value()},
                            {"username", json::Value(account->handle)},
                            {"workspace", json::Value()}});
}

}  // namespace norvane::exec::session

namespace norvane::exec::session {

// Picks the handler by the type the command variant holds. Each pointer refers into ctx, so ctx
// must outlive the returned task. Handlers that return a Task are awaited, while the plain ones,
// such as forget and use, are called directly.
async::Task<Answer> run(const CommandContext& ctx) {
  const auto& v = ctx.cli.command.value;
  if (const auto* c = std::get_if<cli::Login>(&v)) co_return co_await login(ctx, *c);
  if (const auto* c = std::get_if<cli::Setup>(&v)) co_return co_await setup(ctx, *c);
  if (const auto* c = std::get_if<cli::Logout>(&v)) co_return co_await logout(ctx, *c);
  if (const auto* c = std::get_if<cli::Trust>(&v)) co_return co_await trust(ctx, *c);
  if (const auto* c = std::get_if<cli::Forget>(&v)) co_return forget(ctx, *c);
  if (const auto* c = std::get_if<cli::TrustPolicy>(&v)) co_return trust_policy(ctx, *c);
  if (std::holds_alternative<cli::Whoami>(v)) co_return whoami(ctx);
  if (std::holds_alternative<cli::Projects>(v)) co_return co_await projects(ctx);
  if (const auto* c = std::get_if<cli::Join>(&v)) co_return co_await join(ctx, *c);
  if (const auto* c = std::get_if<cli::Link>(&v)) co_return co_await link(ctx, *c);
  if (const auto* c = std::get_if<cli::Use>(&v)) co_return use(ctx, *c);
  if (const auto* c = std::get_if<cli::Workspace>(&v)) co_return workspace(ctx, *c);
  if (const auto* c = std::get_if<cli::Settings>(&v)) co_return settings(ctx, *c);
  // Reached when the variant holds a command with no branch above. A new session command therefore
  // needs its own branch, or it compiles and answers with an internal fault.
  co_return std::unexpected(ExecError::with_code(kRefused, std::string(kInternalFault)));
}

}  // namespace norvane::exec::session
