// The workspaces the executor opens when no service lends it its own: each opened once, on first use
// (and again at its new root after a move), and kept open for the life of its owner.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "async.h"
#include "exec/exec.h"
#include "local_db/workspace_state.h"

namespace norvane::exec {

// Builds the server side of one workspace.
using ServerSides =
    std::function<local_db::ServerSideFactory(std::shared_ptr<store::Store>, const store::WorkspaceEntry&)>;

class Workspaces {
 public:
  Workspaces(std::shared_ptr<store::Store> store, ServerSides server_sides)
      : store_(std::move(store)), server_sides_(std::move(server_sides)) {}

  // The open workspace of the entry; its state database is read as blocking work the first time
  // (`list_folders_ahead` as local_db::open_workspace takes it).
  async::Task<OpenedWorkspace> open(store::WorkspaceEntry entry, bool list_folders_ahead = false);
  // Once no command runs any more and the process is about to end: see keep_tables_until_exit.
  void keep_tables_until_exit();

 private:
  std::shared_ptr<store::Store> store_;
  ServerSides server_sides_;
  async::AsyncMutex lock_;
  std::map<std::string, std::shared_ptr<local_db::WorkspaceState>, std::less<>> open_;
};

// Client state whose workspaces are opened by a `Workspaces` of its own.
std::shared_ptr<ClientState> client_state(std::shared_ptr<store::Store> store, ServerSides server_sides);

}  // namespace norvane::exec
