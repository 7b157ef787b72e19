// The command executor: runs one typed command line (arguments, folder, environment values) against
// the shared client state and answers an `Envelope`. Every failure comes back as a failed envelope.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "async.h"
#include "cli/cli.h"
#include "daemon/messages/reply.h"
#include "exec/error.h"
#include "json.h"
#include "store/registry.h"
#include "store/store.h"

namespace norvane::store {
class Store;
}
namespace norvane::local_db {
class WorkspaceState;
}

namespace norvane::exec {

using Env = std::map<std::string, std::string, std::less<>>;

using OpenedWorkspace = std::expected<std::shared_ptr<local_db::WorkspaceState>, store::StoreError>;
// Finds the workspace of the entry among those open, opening it when it isn't yet; the flag is
// local_db::open_workspace's `list_folders_ahead`.
using WorkspaceOpener = std::function<async::Task<OpenedWorkspace>(store::WorkspaceEntry, bool)>;

// What every command reaches through: the client store and the workspaces in use (the service's
// engine, or those of the process for --no-daemon).
struct ClientState {
  std::shared_ptr<store::Store> store;
  WorkspaceOpener open_workspace;
  // Run by a process that ends once its commands are done, before it lets go of this state; none
  // when nothing needs it.
  std::function<void()> before_exit;
};

struct CommandContext {
  std::string cwd;
  cli::Cli cli;
  std::shared_ptr<ClientState> state;
  Env env;

  store::Store& store() const { return *state->store; }
};

using Answer = std::expected<json::Value, ExecError>;

inline constexpr std::string_view kDaemonRefused =
    "The background service can't run 'daemon' commands itself; run them in a terminal.";
inline constexpr std::string_view kInternalFault =
    "Something went wrong inside Norvane, and the part that failed changed nothing. Please report it.";

async::Task<daemon::messages::Envelope> run(std::vector<std::string> argv, std::string cwd, Env env,
                                            std::shared_ptr<ClientState> state);

// The envelope of an executor's result.
daemon::messages::Envelope envelope(Answer answer);

// For a front end that runs commands in its own process: the process's folder as `cwd`, the command
// as its own task, and a fault inside it answered as the internal-failure envelope. Must not be called
// on a runtime thread.
daemon::messages::Envelope run_in_process(std::vector<std::string> argv, Env env, std::shared_ptr<ClientState> state);

namespace session {
async::Task<Answer> run(const CommandContext& ctx);
}
namespace files {
async::Task<Answer> run(const CommandContext& ctx);
}
namespace admin {
async::Task<Answer> run(const CommandContext& ctx);
}

}  // namespace norvane::exec
