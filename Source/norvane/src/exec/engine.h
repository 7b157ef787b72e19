// The workspace engine: the workspaces the executor has opened, kept open for its owner's lifetime
// (the service's, or the process's with --no-daemon).
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>

#include "async.h"
#include "local_db/workspace_state.h"
#include "store/registry.h"

namespace norvane::engine {

class Engine {
 public:
  // `server_side` builds each opened workspace's view of its server.
  explicit Engine(local_db::ServerSideFactory server_side) : server_side_(std::move(server_side)) {}

  // The open workspace of the entry; opened (its state database read as blocking work) on first use.
  async::Task<std::expected<std::shared_ptr<local_db::WorkspaceState>, store::StoreError>> open_workspace(
      std::shared_ptr<store::Store> store, store::WorkspaceEntry entry);

 private:
  local_db::ServerSideFactory server_side_;
  async::AsyncMutex lock_;
  std::map<std::string, std::shared_ptr<local_db::WorkspaceState>, std::less<>> open_;
};

}  // namespace norvane::engine
