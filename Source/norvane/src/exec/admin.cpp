// The administration commands: projects, accounts, membership and the server's preferences. The server
// checks who may do what and its own rules; the answers are the server's, unchanged.
#include <fmt/format.h>

#include "exec/admin.h"
#include "exec/context.h"
#include "store/client.h"

namespace norvane::exec::admin {

namespace {

using Result = std::expected<json::Value, ExecError>;

// The by-value parameter lets a call site pass a braced list of key and value pairs, which is then
// moved into the JSON value.
json::Value object(json::Value::Object members) {
  return json::Value(std::move(members));
}

// The request of one command, built once the command's own checks passed.
async::Task<Result> send(const CommandContext& ctx, std::string method, std::expected<std::string, ExecError> path,
                         std::optional<json::Value> body = std::nullopt) {
  // Callers may hand over the result of request_path without checking it; a failed path ends here
  // and no request goes out.
  if (!path) co_return std::unexpected(std::move(path.error()));
  co_return co_await send_json(ctx, std::move(method), std::move(*path), std::move(body));
}

// Takes two requests: project_id fetches the project list to turn the name into an id, then send
// makes the call itself. The reference and view parameters aren't copied into the coroutine, so
// each caller awaits it in the same expression that builds the arguments.
async::Task<Result> with_project(const CommandContext& ctx, const std::string& project, std::string method,
                                 std::string_view pattern, std::optional<std::string> handle,
                                 std::optional<json::Value> body) {
  auto id = co_await project_id(ctx, project);
  if (!id) co_return std::unexpected(std::move(id.error()));
  // The pattern needs one {} for each value given, the project id first. With id "game" and handle
  // "@ann", "/api/admin/projects/{}/members/{}" becomes "/api/admin/projects/game/members/%40ann".
  auto path = handle ? request_path(pattern, {*id, *handle}) : request_path(pattern, {*id});
  co_return co_await send(ctx, std::move(method), std::move(path), std::move(body));
}

// Deleting asks for the name typed again unless forced; nothing is sent before that.
std::optional<ExecError> delproject_refusal(const cli::Delproject& c) {
  // Checked first, so with -f a wrong confirmation name doesn't matter.
  if (c.force) return std::nullopt;
  // No name typed yet is a question rather than a plain refusal: "projectName" tells the front end
  // what to ask for before it runs the command again.
  if (!c.confirm_name) {
    ExecError e = ExecError::ask(
        fmt::format("Deleting {} removes it and all its history for everyone; pass -f to delete it.", c.name),
        "projectName");
    // An ask comes with the code for wrong usage, 2 in the password questions below; an
    // unconfirmed delete answers as refused instead.
    e.code = kRefused;
    return e;
  }
  // Compared byte for byte, so "game" doesn't confirm "Game". This refusal carries no ask.
  if (*c.confirm_name != c.name) {
    return ExecError::with_code(kRefused,
                                fmt::format("The name typed isn't exactly {}, so nothing was deleted.", c.name));
  }
  return std::nullopt;
}

// The refusal check runs before the project lookup, so an unconfirmed delete causes no traffic at
// all. The request's "confirm" member is the name from the command line, and it is sent when
// forced too.
async::Task<Result> delproject(const CommandContext& ctx, const cli::Delproject& c) {
  if (auto refused = delproject_refusal(c)) co_return std::unexpected(std::move(*refused));
  json::Value body = object({{"confirm", json::Value(c.name)}});
  co_return co_await with_project(ctx, c.name, "DELETE", "/api/admin/projects/{}", std::nullopt, std::move(body));
}

// Settles the password before sending anything; an empty NORVANE_NEW_PASSWORD counts as none and
// leads to the question.
async::Task<Result> adduser(const CommandContext& ctx, const cli::Adduser& c) {
  auto password = new_password(c.password, ctx);
  if (!password) {
    co_return std::unexpected(
        ExecError::ask("A password for the account is needed; run this in a terminal to be asked for it, or set "
                       "NORVANE_NEW_PASSWORD.",
                       "newPassword"));
  }
  // canonical_handle brings typed forms to one spelling, for example "  @@ann" to "@ann".
  json::Value body = object({{"handle", json::Value(store::canonical_handle(c.handle))},
                             {"password", json::Value(*password)},
                             {"role", json::Value(c.admin ? "admin" : "member")}});
  co_return co_await send(ctx, "POST", std::string("/api/admin/users"), std::move(body));
}

// Chooses between two endpoints: your own password needs the current one as proof, while another
// account's is set through the administration path. The new password is checked first, so when
// both are missing the question is about the new one.
async::Task<Result> password(const CommandContext& ctx, const cli::Password& c) {
  auto replacement = new_password(c.password, ctx);
  if (!replacement) {
    co_return std::unexpected(ExecError::ask(
        "A new password is needed; run this in a terminal to be asked for it, or set NORVANE_NEW_PASSWORD.",
        "newPassword"));
  }
  const std::string handle = store::canonical_handle(c.handle);
  auto account = resolve_server(ctx);
  if (!account) co_return std::unexpected(std::move(account.error()));
  // Uses same_handle and not ==, because letter case doesn't count: "BOSS" is the signed-in
  // "@boss" and must take the branch that asks for the current password.
  if (same_handle(handle, account->handle)) {
    // Read from the environment alone, as the command has no argument for it.
    auto current = env_value(ctx, "NORVANE_CURRENT_PASSWORD");
    if (!current) {
      co_return std::unexpected(ExecError::ask(
          "Changing your own password needs your current one; run this in a terminal to be asked for it, or set "
          "NORVANE_CURRENT_PASSWORD.",
          "currentPassword"));
    }
    json::Value body = object({{"current", json::Value(*current)}, {"new", json::Value(*replacement)}});
    co_return co_await send(ctx, "PUT", std::string("/api/account/password"), std::move(body));
  }
  json::Value body = object({{"password", json::Value(*replacement)}});
  auto path = request_path("/api/admin/users/{}/password", {handle});
  co_return co_await send(ctx, "PUT", std::move(path), std::move(body));
}

// Without an action the preferences are read; with one, a single key is written.
async::Task<Result> prefs(const CommandContext& ctx, const cli::Prefs& c) {
  if (!c.action) co_return co_await send(ctx, "GET", std::string("/api/preferences"));
  // std::get throws when the variant holds something else, so a new kind of action needs its own
  // branch before this line.
  const auto& set = std::get<cli::PrefsAction::Set>(c.action->action);
  json::Value body = object({{set.key, preference_value(set.value)}});
  co_return co_await send(ctx, "PUT", std::string("/api/preferences"), std::move(body));
}

}  // namespace

json::Value preference_value(std::string_view text) {
  // What counts is whether parsing succeeded, not what it gave: null is sent as JSON null, 12 as a
  // number and "12" typed with its quotes as a string, while yes doesn't parse and is sent as
  // text.
  if (auto parsed = json::parse_value(text)) return std::move(*parsed);
  return json::Value(text);
}

// The text is taken by value so that the coroutine still owns it after the await, for the lookup
// and the error message.
async::Task<std::expected<std::string, ExecError>> project_id(const CommandContext& ctx, std::string text) {
  auto answer = co_await send_json(ctx, "GET", "/api/admin/projects");
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const json::Value* found = project_named(*answer, text);
  // An unknown project, an entry without an id and an id that isn't a string all fall through to
  // the same refusal.
  if (const json::Value* id = found ? found->find("id") : nullptr; id && id->if_string()) co_return *id->if_string();
  co_return std::unexpected(
      ExecError::with_code(kRefused, fmt::format("There's no project called {} on this server.", text)));
}

// Tries the command's alternatives one after another; a variant holds just one, so the order of
// the branches has no effect.
async::Task<Answer> run(const CommandContext& ctx) {
  const auto& command = ctx.cli.command.value;
  if (const auto* c = std::get_if<cli::Addproject>(&command)) {
    json::Value body = object({{"name", json::Value(c->name)}});
    co_return co_await send(ctx, "POST", std::string("/api/admin/projects"), std::move(body));
  }
  if (const auto* c = std::get_if<cli::Delproject>(&command)) co_return co_await delproject(ctx, *c);
  if (const auto* c = std::get_if<cli::Adduser>(&command)) co_return co_await adduser(ctx, *c);
  if (const auto* c = std::get_if<cli::Deluser>(&command)) {
    // The handle is encoded as one path segment, so "a/../b?x" becomes "%40a%2F..%2Fb%3Fx" and
    // can't reach another endpoint.
    auto path = request_path("/api/admin/users/{}", {store::canonical_handle(c->handle)});
    co_return co_await send(ctx, "DELETE", std::move(path));
  }
  if (const auto* c = std::get_if<cli::Password>(&command)) co_return co_await password(ctx, *c);
  if (const auto* c = std::get_if<cli::Setrole>(&command)) {
    json::Value body = object({{"role", json::Value(c->role)}});
    auto path = request_path("/api/admin/users/{}/role", {store::canonical_handle(c->handle)});
    co_return co_await send(ctx, "PUT", std::move(path), std::move(body));
  }
  if (const auto* c = std::get_if<cli::Assignmember>(&command)) {
    // Membership requests have no body: the project id and the handle in the path say everything.
    co_return co_await with_project(ctx, c->project_name, "PUT", "/api/admin/projects/{}/members/{}",
                                    store::canonical_handle(c->handle), std::nullopt);
  }
  if (const auto* c = std::get_if<cli::Removemember>(&command)) {
    co_return co_await with_project(ctx, c->project_name, "DELETE", "/api/admin/projects/{}/members/{}",
                                    store::canonical_handle(c->handle), std::nullopt);
  }
  if (const auto* c = std::get_if<cli::Prefs>(&command)) co_return co_await prefs(ctx, *c);
  // Reached when the command is none of those above, so a new administration command needs a
  // branch here or it answers with the internal fault.
  co_return std::unexpected(ExecError::with_code(kRefused, std::string(kInternalFault)));
}

}  // namespace norvane::exec::admin
