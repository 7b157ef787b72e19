/*
 * Shares one open state per entry id, holding the lock across the blocking open so that
 * simultaneous callers can't open a workspace twice, and storing no failure so a later call tries
 * again.
 */
#include "exec/engine.h"

namespace norvane::engine {

async::Task<std::expected<std::shared_ptr<local_db::WorkspaceState>, store::StoreError>> Engine::open_workspace(
    std::shared_ptr<store::Store> store, store::WorkspaceEntry entry) {
  auto guard = co_await lock_.lock();
  if (auto it = open_.find(entry.id); it != open_.end()) co_return it->second;
  auto opened = co_await async::run_blocking([&] { return local_db::open_workspace(store, entry, server_side_); });
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  open_[entry.id] = *opened;
  co_return std::move(*opened);
}

}  // namespace norvane::engine
