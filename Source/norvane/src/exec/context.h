// What the commands share to turn a command line's loose inputs into server calls: environment values,
// the selected workspace, the server and account, a signed-in session, authenticated JSON requests and
// project paths from typed paths.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async.h"
#include "exec/exec.h"
#include "json.h"
#include "store/registry.h"

namespace norvane::exec {

struct ServerAccount {
  std::string origin;
  std::string handle;
};

// The value of an environment variable carried by the command; an empty value counts as unset.
std::optional<std::string> env_value(const CommandContext& ctx, std::string_view name);

// The workspace the command works in (code 1 when the list can't be read, 5 when none is selected).
std::expected<store::WorkspaceEntry, ExecError> load_registry(const CommandContext& ctx);

// The server and account the command talks to.
std::expected<ServerAccount, ExecError> resolve_server(const CommandContext& ctx);

// Makes sure a signed-in session exists for the account, signing in from NORVANE_PASSWORD when needed.
async::Task<std::expected<void, ExecError>> session_for(const CommandContext& ctx, std::string origin,
                                                        std::string handle);

// An authenticated JSON request to the command's server; the answer unchanged. `path` is already
// built from encoded segments.
async::Task<std::expected<json::Value, ExecError>> send_json(const CommandContext& ctx, std::string method,
                                                             std::string path,
                                                             std::optional<json::Value> body = std::nullopt);

// A request path with each "{}" replaced by a value as one percent-encoded segment (code 2 when a value
// can't be a segment).
std::expected<std::string, ExecError> request_path(std::string_view pattern,
                                                   std::initializer_list<std::string_view> values);

// "\\?\UNC\x" becomes "\\x"; a leading "\\?\" goes.
std::string strip_verbatim_prefix(std::string_view path);
// Lexical normal form: no "." components, ".." takes away the component before it.
std::filesystem::path normalise_path(const std::filesystem::path& path);

// A typed path as a project path ("//" names one from the top of the project), or the message why not.
std::expected<std::string, std::string> resolve_cli_path(std::string_view text, const std::filesystem::path& folder,
                                                         const std::filesystem::path& root);
std::expected<std::vector<std::string>, std::string> resolve_cli_paths(const std::vector<std::string>& texts,
                                                                       const std::filesystem::path& folder,
                                                                       const std::filesystem::path& root);

// The new password of `adduser` and `password`: the argument when given, else NORVANE_NEW_PASSWORD.
std::optional<std::string> new_password(const std::optional<std::string>& argument, const CommandContext& ctx);

// ASCII letter case ignored.
bool same_handle(std::string_view a, std::string_view b);

// The project of a server's `projects` answer that `text` names: one whose name is exactly `text`, else one
// whose id is (ids are made from names, so "moon" can be one project's name and another's id).
const json::Value* project_named(const json::Value& answer, std::string_view text);

}  // namespace norvane::exec
