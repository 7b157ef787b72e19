// The running service's shared state and the service's inner steps: the connection registry with its
// sends and broadcasts, the greeting, the connection task and the request dispatcher.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/messages/reply.h"
#include "daemon/paths.h"
#include "daemon/serve/serve.h"
#include "daemon/serve/sync.h"
#include "exec/exec.h"
#include "files.h"

namespace norvane::daemon::serve {

// What a connection receives of the events: nothing until it subscribes; then every workspace's
// events, or those of the listed roots.
struct Subscription {
  bool subscribed = false;
  std::optional<std::vector<std::string>> roots;  // none: every workspace
};

struct ConnectionEntry {
  std::optional<std::filesystem::path> plugin_root;  // editor plug-ins only
  Subscription subscription;
  std::shared_ptr<Outbox> outbox;
  CancelToken close;
};

struct ServiceState {
  paths::ServicePaths paths;
  ServeConfig config;
  std::shared_ptr<exec::ClientState> engine;
  CancelToken stop;
  TaskTracker requests;

  std::mutex connections_mutex;
  std::map<std::uint64_t, ConnectionEntry> connections;
  std::atomic<std::uint64_t> next_connection_id{1};

  std::mutex idle_mutex;
  std::optional<std::chrono::steady_clock::time_point> idle_since;
};

// Queues the line for the connection; dropped when it has gone.
void send_to_connection(ServiceState& state, std::uint64_t id, std::string line);
// Queues the event for every front end whose subscription admits it.
void broadcast_event(ServiceState& state, const std::optional<std::string>& workspace, const messages::Event& event);

// The service's greeting: the servers and workspaces of the settings folder.
messages::Welcome build_welcome(ServiceState& state);

// One accepted client, from its hello to its end.
async::Task<void> serve_connection(platform::UniqueFd stream, std::shared_ptr<ServiceState> state);

// Answers one request line of a front end: exactly one reply line for the connection.
async::Task<void> dispatch(std::shared_ptr<ServiceState> state, std::uint64_t connection, std::string line, bool newer);

}  // namespace norvane::daemon::serve
