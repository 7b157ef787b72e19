#include "local_db/workspace_state.h"

#include <future>
#include <system_error>
#include <utility>

#include "scan/listings_ahead.h"

namespace norvane::local_db {

namespace {

// Runs `work` on a thread of its own, or when none can start, where the answer is asked for.
template <class Work>
auto beside(Work work) -> std::future<decltype(work())> {
  try {
    return std::async(std::launch::async, std::move(work));
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, std::move(work));
  }
}

}  // namespace

std::expected<std::shared_ptr<WorkspaceState>, StoreError> open_workspace(std::shared_ptr<store::Store> store,
                                                                          const store::WorkspaceEntry& entry,
                                                                          const ServerSideFactory& server_side,
                                                                          bool list_folders_ahead) {
  std::shared_ptr<scan::ListingsAhead> ahead;
  if (list_folders_ahead) ahead = scan::ListingsAhead::start(entry.root, scan::ListingsAhead::threads_beside_reads());
  auto db = StateDb::open(store->config_dir(), entry.id);
  if (!db) return std::unexpected(db.error());
  // The three large tables are read side by side, the cached ids and the server's list each on a
  // connection of its own, the base on the workspace's; each large one's later half on one more.
  auto hashes = beside([&] { return (*db)->read_hashes_aside(); });
  auto server_view = beside([&] { return server_side(*db); });
  auto loaded = (*db)->load_state();
  std::optional<HashTable> table = hashes.get();
  server_view.wait();
  if (!loaded) return std::unexpected(loaded.error());
  auto state = std::make_shared<WorkspaceState>();
  state->id = entry.id;
  state->root = entry.root;
  state->origin = entry.origin;
  state->project_id = entry.projectId;
  state->handle = entry.handle;
  state->device_id = store->device_id();
  state->store = std::move(store);
  state->db = *db;
  state->hashes = std::make_shared<scan::HashCache>(*db, table ? std::move(*table) : (*db)->load_hashes());
  state->listings_ahead.store(std::move(ahead));
  if (auto stored = (*db)->load_ignore()) {
    state->ignore_slot.content_id = stored->id;
    state->ignore_slot.rules = std::make_shared<const ignore::Rules>(ignore::Rules::parse(stored->text));
  }
  state->server_view = server_view.get();
  state->local.base = std::move(loaded->base);
  state->local.changelist = std::move(loaded->changelist);
  return state;
}

void WorkspaceState::set_progress_sink(std::shared_ptr<transfer::ProgressSink> sink) {
  std::lock_guard lock(sink_mutex_);
  sink_ = std::move(sink);
}

std::shared_ptr<transfer::ProgressSink> WorkspaceState::progress_sink() const {
  std::lock_guard lock(sink_mutex_);
  return sink_;
}

std::shared_ptr<const workspace::StatesSnapshot> WorkspaceState::last_refresh() {
  std::shared_lock lock(latest_mutex);
  return latest;
}

std::map<std::string, std::optional<workspace::FileState>, std::less<>> WorkspaceState::states_of(
    const workspace::StatesSnapshot* snapshot, const std::vector<std::string>& paths) {
  std::map<std::string, std::optional<workspace::FileState>, std::less<>> out;
  for (const auto& path : paths) {
    std::optional<workspace::FileState> state;
    if (snapshot) {
      auto it = snapshot->comparison.states.find(path);
      if (it != snapshot->comparison.states.end()) state = it->second;
    }
    out.emplace(path, std::move(state));
  }
  return out;
}

PathPairs WorkspaceState::closed_moves() {
  std::lock_guard lock(move_pairs_mutex);
  return move_pairs;
}

void WorkspaceState::keep_tables_until_exit() {
  static std::mutex kept_mutex;
  static auto* const kept = new std::vector<std::shared_ptr<const void>>;  // never freed
  std::shared_ptr<const void> snapshot = last_refresh();
  std::shared_ptr<const void> cached_ids;
  if (hashes) {
    std::lock_guard scan_lock(hashes->mutex);  // the cache is left empty: a later scan would hash afresh
    cached_ids = std::make_shared<const HashTable>(std::exchange(hashes->entries, HashTable{}));
  }
  std::lock_guard lock(kept_mutex);
  kept->push_back(std::move(snapshot));
  kept->push_back(local.base);
  kept->push_back(std::move(cached_ids));
}

std::expected<void, StoreError> WorkspaceState::save_changelist(const LocalState& local) const {
  return db->save_changelist(local.base, local.changelist);
}

}  // namespace norvane::local_db
