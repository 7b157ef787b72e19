// The running service: the core's shared state (connections, events, stop, idle time) and what runs
// the commands beside it, with the service's inner steps: the connection task and the dispatcher.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "daemon/serve/serve.h"
#include "daemon/server/server.h"
#include "exec/exec.h"
#include "platform/files.h"

namespace norvane::daemon::serve {

using server::CancelToken;
using server::ConnectionId;

struct Service {
  std::shared_ptr<server::ServiceState> core;
  ServeConfig config;
  std::shared_ptr<exec::ClientState> commands;
  server::TaskTracker requests;
};

// One accepted client, from its hello to its end.
async::Task<void> serve_connection(platform::UniqueFd stream, std::shared_ptr<Service> service);

// A client taken in while the service has no descriptors to serve it with: its hello is read and
// answered with the refusal that says so.
async::Task<void> turn_away(platform::UniqueFd stream, std::shared_ptr<Service> service);

// Answers one request line of a front end: exactly one reply line for the connection.
async::Task<void> dispatch(std::shared_ptr<Service> service, ConnectionId connection, std::string line, bool newer);

}  // namespace norvane::daemon::serve
