#include "local_db/workspace_state.h"

namespace norvane::local_db {

std::expected<std::shared_ptr<WorkspaceState>, StoreError> open_workspace(std::shared_ptr<store::Store> store,
                                                                          const store::WorkspaceEntry& entry,
                                                                          const ServerSideFactory& server_side) {
  auto db = StateDb::open(store->config_dir(), entry.id);
  if (!db) return std::unexpected(db.error());
  auto loaded = (*db)->load_state();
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
  state->hashes = scan::load_cached_hashes(*db);
  if (auto stored = (*db)->load_ignore()) {
    state->ignore_slot.content_id = stored->id;
    state->ignore_slot.rules = std::make_shared<const ignore::Rules>(ignore::Rules::parse(stored->text));
  }
  state->server_view = server_side(*db);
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

std::expected<void, StoreError> WorkspaceState::save_changelist(const LocalState& local) const {
  return db->save_changelist(local.base, local.changelist);
}

}  // namespace norvane::local_db
