#include "exec/workspaces.h"

namespace norvane::exec {

async::Task<OpenedWorkspace> Workspaces::open(store::WorkspaceEntry entry, bool list_folders_ahead) {
  // Taken at once when free, so that an opening reaches the blocking pool before this thread moves on.
  auto guard = lock_.try_lock();
  if (!guard) guard = co_await lock_.lock();
  // A workspace given a new root is opened afresh there.
  if (auto it = open_.find(entry.id); it != open_.end() && it->second->root == entry.root) co_return it->second;
  auto opened = co_await async::run_blocking(
      [&] { return local_db::open_workspace(store_, entry, server_sides_(store_, entry), list_folders_ahead); });
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  open_[entry.id] = *opened;
  co_return std::move(*opened);
}

void Workspaces::keep_tables_until_exit() {
  for (const auto& [id, state] : open_) state->keep_tables_until_exit();
}

std::shared_ptr<ClientState> client_state(std::shared_ptr<store::Store> store, ServerSides server_sides) {
  auto workspaces = std::make_shared<Workspaces>(store, std::move(server_sides));
  auto state = std::make_shared<ClientState>();
  state->store = std::move(store);
  state->open_workspace = [workspaces](store::WorkspaceEntry entry, bool list_folders_ahead) {
    return workspaces->open(std::move(entry), list_folders_ahead);
  };
  state->before_exit = [workspaces] { workspaces->keep_tables_until_exit(); };
  return state;
}

}  // namespace norvane::exec
