/*
 * Keeps the open workspace states in a cache keyed by normalised root, so that callers naming the
 * same folder share one state. Opening looks in the cache, then takes a mutex for that root, looks
 * again, and only then opens and stores the state. Forgetting takes the state out of the cache and
 * hands it to the caller. The cache, the sink and the table of opening mutexes each have their own
 * lock, held briefly and not during the opening itself.
 */
#include "engine.h"

namespace norvane::engine {

// Works on the text alone: repeated separators, "." parts and a trailing separator go, while ".."
// and letter case stay. "/srv//a/./b/" becomes "/srv/a/b"; both "" and "." become "".
std::string root_key(std::string_view root) {
  std::string key;
  // Only Windows separates folders with a backslash; elsewhere it is a letter of a folder's name, and
  // a\b is another folder than a/b.
#ifdef _WIN32
  const auto is_sep = [](char c) { return c == '/' || c == '\\'; };
#else
  const auto is_sep = [](char c) { return c == '/'; };
#endif
  // A leading separator is kept as a single slash, so "/a" and "a" remain different roots.
  if (!root.empty() && is_sep(root.front())) key = "/";
  std::size_t i = 0;
  while (i < root.size()) {
    while (i < root.size() && is_sep(root[i])) ++i;
    std::size_t j = i;
    while (j < root.size() && !is_sep(root[j])) ++j;
    const std::string_view part = root.substr(i, j - i);
    if (!part.empty() && part != ".") {
      if (!key.empty() && key.back() != '/') key += '/';
      key += part;
    }
    i = j;
  }
  return key;
}

bool same_root(std::string_view a, std::string_view b) {
  return root_key(a) == root_key(b);
}

// Decides whether a cached state may serve an entry. A new project name or handle is enough to
// make the next opening start afresh.
bool same_entry(const WorkspaceEntry& a, const WorkspaceEntry& b) {
  return a.id == b.id && same_root(a.root, b.root) && a.origin == b.origin && a.projectId == b.projectId &&
         a.projectName == b.projectName && a.handle == b.handle;
}

std::expected<std::shared_ptr<Engine>, StoreError> Engine::create(const std::filesystem::path& config_dir,
                                                                  ServerSides server_sides) {
  auto store = store::Store::open(config_dir);
  if (!store) return std::unexpected(std::move(store.error()));
  return std::make_shared<Engine>(config_dir, std::move(*store), std::move(server_sides));
}

Engine::Engine(std::filesystem::path config_dir, std::shared_ptr<store::Store> store, ServerSides server_sides)
    : config_dir_(std::move(config_dir)), store_(std::move(store)), server_sides_(std::move(server_sides)) {}

// Reaches only states opened from now on; those already cached keep the sink they have.
void set_progress_sink(Engine& engine, std::shared_ptr<transfer::ProgressSink> sink) {
  std::lock_guard lock(engine.sink_m_);
  engine.sink_ = std::move(sink);
}

std::shared_ptr<WorkspaceState> cached_workspace(Engine& engine, const WorkspaceEntry& entry) {
  std::lock_guard lock(engine.states_m_);
  auto it = engine.states_.find(root_key(entry.root));
  if (it == engine.states_.end()) return nullptr;
  // The unfitting state is left in the cache here; open_uncached replaces it once a new one has
  // opened.
  if (!same_entry(it->second.entry, entry)) return nullptr;
  // Its project was linked to another folder and back meanwhile: the link removed the database this
  // state writes to and the entry names a new one, which is opened in its place.
  if (it->second.state->db && it->second.state->db->removed()) return nullptr;
  return it->second.state;
}

std::expected<std::shared_ptr<WorkspaceState>, StoreError> open_uncached(Engine& engine, const WorkspaceEntry& entry,
                                                                         bool list_folders_ahead) {
  const std::string key = root_key(entry.root);
  std::shared_ptr<std::mutex> per_root;
  {
    std::lock_guard lock(engine.opening_m_);
    // Openings of one root wait for each other while other roots go on. The pointer is copied out
    // so that `opening_m_` is released before the slow work.
    auto& slot = engine.opening_[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    per_root = slot;
  }
  std::lock_guard opening(*per_root);
  // Another thread may have opened this root while we waited for its mutex; without the second
  // look there would be two states for one folder.
  if (auto state = cached_workspace(engine, entry)) return state;
  const local_db::ServerSideFactory server_side =
      engine.server_sides_ ? engine.server_sides_(engine.store_, entry) : local_db::ServerSideFactory{};
  auto opened = local_db::open_workspace(engine.store_, entry, server_side, list_folders_ahead);
  // A failure leaves the cache as it was, so the next call tries again.
  if (!opened) return std::unexpected(std::move(opened.error()));
  {
    std::lock_guard lock(engine.sink_m_);
    // Given before the state is cached, so whoever finds it there doesn't get it ahead of its
    // sink.
    if (engine.sink_) (*opened)->set_progress_sink(engine.sink_);
  }
  {
    std::lock_guard lock(engine.states_m_);
    // Must overwrite: the key may still hold a state that cached_workspace refused, and a plain
    // insert would keep that one.
    engine.states_.insert_or_assign(key, Engine::Cached{*opened, entry});
  }
  return std::move(*opened);
}

async::Task<std::expected<std::shared_ptr<WorkspaceState>, StoreError>> open_workspace(std::shared_ptr<Engine> engine,
                                                                                       WorkspaceEntry entry,
                                                                                       bool list_folders_ahead) {
  if (auto state = cached_workspace(*engine, entry)) co_return state;
  // Opening blocks, so it runs off the coroutine's thread. The lambda's references point to
  // parameters that the coroutine holds by value.
  co_return co_await async::run_blocking([&] { return open_uncached(*engine, entry, list_folders_ahead); });
}

std::expected<std::shared_ptr<WorkspaceState>, StoreError> open_workspace_blocking(Engine& engine,
                                                                                   const WorkspaceEntry& entry) {
  if (auto state = cached_workspace(engine, entry)) return state;
  return open_uncached(engine, entry);
}

std::shared_ptr<WorkspaceState> forget_workspace(Engine& engine, const std::string& root) {
  std::lock_guard lock(engine.states_m_);
  auto it = engine.states_.find(root_key(root));
  if (it == engine.states_.end()) return nullptr;
  // Moved out rather than dropped, so that if this is the last reference the state is destroyed by
  // the caller, after `states_m_` is released.
  auto state = std::move(it->second.state);
  engine.states_.erase(it);
  return state;
}

// Forgets the state only while the cache still holds this very entry, so a late call can't remove
// another workspace since opened at the same root.
std::shared_ptr<WorkspaceState> forget_workspace_of(Engine& engine, const WorkspaceEntry& entry) {
  std::lock_guard lock(engine.states_m_);
  auto it = engine.states_.find(root_key(entry.root));
  if (it == engine.states_.end() || !same_entry(it->second.entry, entry)) return nullptr;
  auto state = std::move(it->second.state);
  engine.states_.erase(it);
  return state;
}

}  // namespace norvane::engine
