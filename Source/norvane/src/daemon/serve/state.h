// The running service: the core's shared state (connections, events, stop, idle time) and what runs
// the commands beside it, with the service's inner steps: the connection task and the dispatcher.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "daemon/serve/serve.h"
#include "daemon/server/server.h"
#include "exec/exec.h"
#include "platform/files.h"

namespace norvane::daemon::serve {

using server::CancelToken;
using server::ConnectionId;

// What wakes the tick's thread before its time: its end, or work that freed much memory.
struct TickWake {
  std::mutex m;
  std::condition_variable signal;
  bool memory_freed = false;
  void note_memory_freed() {
    {
      std::lock_guard lock(m);
      memory_freed = true;
    }
    signal.notify_all();
  }
};

struct Service {
  std::shared_ptr<server::ServiceState> core;
  ServeConfig config;
  std::shared_ptr<exec::ClientState> commands;
  server::TaskTracker requests;
  std::shared_ptr<TickWake> tick_wake = std::make_shared<TickWake>();
};

// One accepted client, from its hello to its end.
async::Task<void> serve_connection(platform::UniqueFd stream, std::shared_ptr<Service> service);

// A client taken in while the service has no descriptors to serve it with: its hello is read and
// answered with the refusal that says so.
async::Task<void> turn_away(platform::UniqueFd stream, std::shared_ptr<Service> service);

// Answers one request line of a front end: exactly one reply line for the connection.
async::Task<void> dispatch(std::shared_ptr<Service> service, ConnectionId connection, std::string line, bool newer);

}  // namespace norvane::daemon::serve
