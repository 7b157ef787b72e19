// The session executor's command groups: sign-in, trust, and projects and workspaces.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "exec/exec.h"

namespace norvane::exec::session {

using Result = std::expected<json::Value, ExecError>;

// A successful answer made of these members.
Result answer(json::Value::Object members);

// The server a sign-in or trust command is about: the typed address, else NORVANE_SERVER, else the
// command's server; normalised to an origin.
std::expected<std::string, ExecError> sign_in_origin(const CommandContext& ctx,
                                                     const std::optional<std::string>& typed);

async::Task<Result> login(const CommandContext& ctx, const cli::Login& c);
async::Task<Result> setup(const CommandContext& ctx, const cli::Setup& c);
async::Task<Result> logout(const CommandContext& ctx, const cli::Logout& c);
Result whoami(const CommandContext& ctx);

async::Task<Result> trust(const CommandContext& ctx, const cli::Trust& c);
Result forget(const CommandContext& ctx, const cli::Forget& c);
Result trust_policy(const CommandContext& ctx, const cli::TrustPolicy& c);

async::Task<Result> projects(const CommandContext& ctx);
async::Task<Result> join(const CommandContext& ctx, const cli::Join& c);
async::Task<Result> link(const CommandContext& ctx, const cli::Link& c);
Result use(const CommandContext& ctx, const cli::Use& c);
Result workspace(const CommandContext& ctx, const cli::Workspace& c);
Result settings(const CommandContext& ctx, const cli::Settings& c);

}  // namespace norvane::exec::session
