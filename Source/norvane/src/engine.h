// The process's one way to the states of its workspaces: the client store, one cached state per
// workspace root (opened at most once at a time), and the progress sink every new state is given.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "async.h"
#include "local_db/workspace_state.h"
#include "store/registry.h"
#include "store/store.h"
#include "transfer/session.h"

namespace norvane::engine {

using local_db::WorkspaceState;
using store::StoreError;
using store::WorkspaceEntry;

// Builds the server side of one workspace's state; none leaves the states without one.
using ServerSides = std::function<local_db::ServerSideFactory(std::shared_ptr<store::Store>, const WorkspaceEntry&)>;

class Engine {
 public:
  // Opens the client store in the settings folder. `server_sides` builds each state's server side.
  static std::expected<std::shared_ptr<Engine>, StoreError> create(const std::filesystem::path& config_dir,
                                                                   ServerSides server_sides = {});
  Engine(std::filesystem::path config_dir, std::shared_ptr<store::Store> store, ServerSides server_sides);

  const std::filesystem::path& config_dir() const { return config_dir_; }
  const std::shared_ptr<store::Store>& store() const { return store_; }

 private:
  friend void set_progress_sink(Engine&, std::shared_ptr<transfer::ProgressSink>);
  friend std::shared_ptr<WorkspaceState> cached_workspace(Engine&, const WorkspaceEntry&);
  friend std::expected<std::shared_ptr<WorkspaceState>, StoreError> open_uncached(Engine&, const WorkspaceEntry&, bool);
  friend std::shared_ptr<WorkspaceState> forget_workspace(Engine&, const std::string&);
  friend std::shared_ptr<WorkspaceState> forget_workspace_of(Engine&, const WorkspaceEntry&);

  std::filesystem::path config_dir_;
  std::shared_ptr<store::Store> store_;
  ServerSides server_sides_;
  // A state and the entry it was opened for (the state keeps no project name of its own).
  struct Cached {
    std::shared_ptr<WorkspaceState> state;
    WorkspaceEntry entry;
  };
  std::mutex states_m_;
  std::unordered_map<std::string, Cached> states_;
  std::mutex opening_m_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> opening_;
  std::mutex sink_m_;
  std::shared_ptr<transfer::ProgressSink> sink_;
};

// Workspace roots compared as paths: component by component, "/" and (on Windows only) "\" alike,
// repeated and trailing separators and "." components ignored, letter case significant. The key is the
// comparison form (its components joined by "/", a leading "/" when the root began with a separator)
// and serves as a map key.
std::string root_key(std::string_view root);
bool same_root(std::string_view a, std::string_view b);

// Two entries name the same workspace when all six fields are equal, the roots compared as paths.
bool same_entry(const WorkspaceEntry& a, const WorkspaceEntry& b);

// Later states get the sink; states already cached keep what they had.
void set_progress_sink(Engine& engine, std::shared_ptr<transfer::ProgressSink> sink);
// The cached state when it was opened for an equal entry.
std::shared_ptr<WorkspaceState> cached_workspace(Engine& engine, const WorkspaceEntry& entry);
// Opens (once per root at a time) and caches; blocks the calling thread. `list_folders_ahead` as
// local_db::open_workspace takes it.
std::expected<std::shared_ptr<WorkspaceState>, StoreError> open_uncached(Engine& engine, const WorkspaceEntry& entry,
                                                                         bool list_folders_ahead = false);
// The cached state, else the opening run on the blocking pool so runtime threads keep running.
async::Task<std::expected<std::shared_ptr<WorkspaceState>, StoreError>> open_workspace(std::shared_ptr<Engine> engine,
                                                                                       WorkspaceEntry entry,
                                                                                       bool list_folders_ahead = false);
// For callers outside any runtime: opens on the calling thread.
std::expected<std::shared_ptr<WorkspaceState>, StoreError> open_workspace_blocking(Engine& engine,
                                                                                   const WorkspaceEntry& entry);
// Removes and returns the root's cached state; the per-root opening lock stays.
std::shared_ptr<WorkspaceState> forget_workspace(Engine& engine, const std::string& root);
// The same, only when the root's state was opened for an equal entry: one cached for another entry of
// the root (the project renamed, and the workspace opened again under its new name) stays.
std::shared_ptr<WorkspaceState> forget_workspace_of(Engine& engine, const WorkspaceEntry& entry);

}  // namespace norvane::engine
