// The service's record of each workspace in use: its state, the signals that steer its watch task,
// its health, and the change listener through which refreshes announce changed files.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async.h"
#include "daemon/server/signals.h"
#include "daemon/watch/watch.h"
#include "local_db/workspace_state.h"
#include "store/registry.h"
#include "transfer/cancel.h"

namespace norvane::daemon::server {

struct ServiceState;

struct OpenWorkspaceStatus {
  std::vector<std::string> inconsistent;
  std::optional<std::string> last_error;
  std::optional<std::string> watch_error;
  std::optional<std::chrono::steady_clock::time_point> refreshed_at;
};

// Called with the project paths whose states changed, or none when any may have.
using ChangeListener = std::function<void(const std::optional<std::vector<std::string>>&)>;

struct OpenWorkspace {
  std::shared_ptr<local_db::WorkspaceState> state;
  store::WorkspaceEntry entry;  // the entry the state was opened for
  Notify wake;
  transfer::CancelToken stop;
  transfer::CancelToken stopped;
  std::shared_ptr<const ChangeListener> listener;
  mutable std::mutex status_m;
  OpenWorkspaceStatus status;
  std::mutex last_states_m;
  std::optional<watch::StatesSnapshot> last_states;
  async::AsyncMutex refresh_lock;
  // The whole tree answer's lists as JSON text, written once per refresh result: `tree_of` is the
  // snapshot they were written from. Held while they are written.
  async::AsyncMutex tree_lock;
  std::weak_ptr<const workspace::StatesSnapshot> tree_of;
  std::shared_ptr<const std::string> tree_lists;

  static std::shared_ptr<OpenWorkspace> create(std::shared_ptr<local_db::WorkspaceState> state,
                                               store::WorkspaceEntry entry,
                                               std::shared_ptr<const ChangeListener> listener);
  OpenWorkspaceStatus status_snapshot() const;
  // {"cacheAgeSeconds","inconsistent","lastError","open":true,"watchError"}
  json::Value health() const;
};

// Finds the open record for the entry or makes one (opening the state, sharing or making the server's
// change-feed hub, starting the watch task). The store error's text when the state can't be opened; once
// the service has closed its workspaces, makes none.
async::Task<std::expected<std::shared_ptr<OpenWorkspace>, std::string>> open_workspace(
    std::shared_ptr<ServiceState> state, store::WorkspaceEntry entry);

// Stops every open workspace's watch task and waits until each has ended (its folder no longer
// registered with the file watcher); the records stay, and no workspace opens after.
async::Task<void> close_open_workspaces(std::shared_ptr<ServiceState> state);

// The watch task's hooks for a service; tests put their own in ServiceState::watch_hooks.
watch::WatchHooks service_hooks(const ServiceState& state);

}  // namespace norvane::daemon::server
