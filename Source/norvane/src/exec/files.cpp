// The workspace-file commands. Their file operations come with the workspace engine; until then each
// answers that it isn't part of this build, so that nothing pretends to have run.
#include <fmt/format.h>

#include "exec/exec.h"

namespace norvane::exec::files {

namespace {

template <class T>
constexpr bool kIsFileCommand =
    std::is_same_v<T, cli::Status> || std::is_same_v<T, cli::Log> || std::is_same_v<T, cli::Print> ||
    std::is_same_v<T, cli::Locks> || std::is_same_v<T, cli::Checkout> || std::is_same_v<T, cli::Add> ||
    std::is_same_v<T, cli::Delete> || std::is_same_v<T, cli::Move> || std::is_same_v<T, cli::Revert> ||
    std::is_same_v<T, cli::Submit> || std::is_same_v<T, cli::Pull> || std::is_same_v<T, cli::Rollback> ||
    std::is_same_v<T, cli::Unlock>;

// The seam the file operations fill: one answer for every workspace-file command not built yet.
Answer not_built(std::string_view name) {
  return std::unexpected(
      ExecError::with_code(kRefused, fmt::format("'norvane {}' isn't available in this build of Norvane.", name)));
}

}  // namespace

async::Task<Answer> run(const CommandContext& ctx) {
  const auto& command = ctx.cli.command;
  co_return std::visit(
      [&]<class T>(const T&) -> Answer {
        if constexpr (kIsFileCommand<T>) {
          return not_built(command.name());
        } else {
          return std::unexpected(ExecError::with_code(kRefused, std::string(kInternalFault)));
        }
      },
      command.value);
}

}  // namespace norvane::exec::files
