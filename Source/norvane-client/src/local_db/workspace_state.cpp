#include "local_db/workspace_state.h"

#include <future>
#include <type_traits>
#include <utility>

#include "platform/memory.h"
#include "scan/kept_threads.h"
#include "scan/listings_ahead.h"

namespace norvane::local_db {

namespace {

// `work` on a kept thread, or where its answer is asked for when no thread can take it. It reads the
// opening's locals: it is waited for when this goes, however the opening ends.
template <class T>
class Beside {
 public:
  template <class Work>
  explicit Beside(Work work) : task_(std::move(work)), answer_(task_.get_future()), job_([this] { task_(); }) {}

  T get() {
    if (job_.started()) {
      job_.wait();
    } else {
      task_();
    }
    return answer_.get();
  }

 private:
  std::packaged_task<T()> task_;
  std::future<T> answer_;
  scan::KeptJob job_;  // last, so that it is waited for first
};

template <class Work>
Beside(Work) -> Beside<std::invoke_result_t<Work>>;

// The threads an opening's reads take beside its own: the cached ids and the server's list, and the
// later half of each of the three large tables.
constexpr std::size_t kReadingThreads = 5;

}  // namespace

std::size_t threads_an_opening_takes(bool list_folders_ahead) {
  return kReadingThreads + (list_folders_ahead ? scan::ListingsAhead::threads_beside_reads() : 0);
}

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
  Beside hashes([&] { return (*db)->read_hashes_aside(); });
  Beside server_view([&] { return server_side(*db); });
  auto loaded = (*db)->load_state();
  std::optional<HashTable> table = hashes.get();
  auto server = server_view.get();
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
  state->server_view = std::move(server);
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
  std::shared_ptr<const void> cached_ids;
  if (hashes) {
    std::lock_guard scan_lock(hashes->mutex);  // the cache is left empty: a later scan would hash afresh
    cached_ids = std::make_shared<const HashTable>(std::exchange(hashes->entries, HashTable{}));
  }
  platform::keep_until_exit(last_refresh());
  platform::keep_until_exit(local.base);
  platform::keep_until_exit(std::move(cached_ids));
}

std::expected<void, StoreError> WorkspaceState::save_changelist(const LocalState& local) const {
  return db->save_changelist(local.base, local.changelist);
}

}  // namespace norvane::local_db
