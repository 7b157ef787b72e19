#include "exec/exec.h"

#include <filesystem>
#include <future>

#include "cli/file_arguments.h"
#include "cli/usage_error.h"

namespace norvane::exec {

using daemon::messages::Envelope;

Envelope envelope(Answer answer) {
  if (answer) return Envelope{0, true, std::move(*answer), std::nullopt};
  return Envelope{answer.error().code, false, std::move(answer.error().data), std::move(answer.error().message)};
}

namespace {

enum class Group { Session, Files, Admin, Refused };

// By the command's place in the fixed order: sign-in, trust and projects first, the workspace-file
// commands from `status` to `unlock`, then administration; `settings` belongs to the session group.
Group group_of(const cli::Command& command) {
  const std::size_t at = command.value.index();
  constexpr std::size_t kStatus = 12, kUnlock = 24, kPrefs = 33, kSettings = 34;
  if (at == kSettings) return Group::Session;
  if (at < kStatus) return Group::Session;
  if (at <= kUnlock) return Group::Files;
  if (at <= kPrefs) return Group::Admin;
  return Group::Refused;
}

}  // namespace

async::Task<Envelope> run(std::vector<std::string> argv, std::string cwd, Env env, std::shared_ptr<ClientState> state) {
  // A folder named past a NUL byte can't be read as named: the system would take the one before it.
  if (cwd.find('\0') != std::string::npos) cwd.clear();
  // The parser puts the program name in front itself.
  auto parsed = cli::parse_argv(argv);
  if (!parsed) co_return Envelope::failure(kUsage, cli::render_parse_error(parsed.error(), argv));
  if (auto refused = cli::load_file_arguments(*parsed, std::filesystem::path(cwd)))
    co_return Envelope::failure(kUsage, std::move(*refused));
  CommandContext ctx{std::move(cwd), std::move(*parsed), std::move(state), std::move(env)};
  Answer answer;
  switch (group_of(ctx.cli.command)) {
    case Group::Session:
      answer = co_await session::run(ctx);
      break;
    case Group::Files:
      answer = co_await files::run(ctx);
      break;
    case Group::Admin:
      answer = co_await admin::run(ctx);
      break;
    case Group::Refused:
      answer = std::unexpected(ExecError::message_only(std::string(kDaemonRefused)));
      break;
  }
  co_return envelope(std::move(answer));
}

Envelope run_in_process(std::vector<std::string> argv, Env env, std::shared_ptr<ClientState> state) {
  std::error_code ec;
  auto here = std::filesystem::current_path(ec);
  std::string cwd = ec ? std::string() : here.string();
  try {
    return async::block_on(run(std::move(argv), std::move(cwd), std::move(env), std::move(state)));
  } catch (...) {
    return Envelope::failure(kRefused, std::string(kInternalFault));
  }
}

}  // namespace norvane::exec
