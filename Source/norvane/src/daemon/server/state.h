// The running service's shared state, one per service process and shared by all its tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "daemon/messages/reply.h"
#include "daemon/paths.h"
#include "daemon/server/registry.h"
#include "daemon/server/signals.h"
#include "daemon/watch/watch.h"
#include "transfer/cancel.h"

namespace norvane::engine {
class Engine;
}

namespace norvane::daemon::server {

struct OpenWorkspace;
class TransferRegistry;

using std::chrono::seconds;

// The service's durations, in this order.
struct ServeConfig {
  seconds idle_exit{600};
  seconds poll_min{30};        // least pause between whole-folder refreshes of a folder that can't be watched
  seconds full_interval{600};  // whole-folder refreshes while watched
  seconds sync_pause{30};
  seconds stream_pause{300};
  seconds retry_limit{30};
  seconds hub_keep{60};
  seconds lock_wait{1};
};

// Pushes one event onto the service's event queue (forwarded to the front ends subscribed to All).
using EventSender = std::function<void(messages::Event)>;

struct ServiceState {
  ServeConfig config;
  paths::ServicePaths paths;
  std::shared_ptr<engine::Engine> engine;
  CancelToken stop;
  ConnectionRegistry registry;
  std::atomic<ConnectionId> next_connection_id{1};

  std::mutex idle_m;
  std::optional<std::chrono::steady_clock::time_point> idle_since;

  // By root key (engine::root_key).
  std::mutex open_workspaces_m;
  std::unordered_map<std::string, std::shared_ptr<OpenWorkspace>> open_workspaces;
  // Set, under open_workspaces_m, once the stopping service closes its workspaces: none opens after.
  bool workspaces_closed = false;
  // By (origin, handle in ASCII lower case); never keeps a hub alive. Taken after open_workspaces_m.
  std::mutex feed_hubs_m;
  std::map<std::pair<std::string, std::string>, std::weak_ptr<watch::FeedHub>> feed_hubs;
  // How open workspaces follow the server's changes (none: they don't), and, for tests, the watch
  // task's refresh and watcher.
  std::shared_ptr<watch::ChangeFeed> change_feed;
  std::function<watch::WatchHooks(const ServiceState&)> watch_hooks;

  std::shared_ptr<TransferRegistry> transfers;
  // The build and backup transfers' detached tasks, waited for at shut-down.
  TaskTracker transfer_tasks;
  EventSender events;

  // Registers a connection whose handshake succeeded under the next id and clears idle_since.
  ConnectionId add_connection(ConnectionEntry entry);
  // Removes it; when none is left, the service counts as idle from now.
  void remove_connection(ConnectionId id);
};

}  // namespace norvane::daemon::server
