// Editor plug-ins over the pipe: their hello's verdict and their requests, answered one at a time
// inside the connection task.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "daemon/serve/state.h"
#include "json.h"
#include "store/registry.h"

namespace norvane::daemon::serve {

struct PluginGreeting {
  store::WorkspaceEntry workspace;  // the workspace whose token the plug-in presented
  std::string welcome;              // the first line queued for it
};

// The plug-in's workspace and welcome, or the refusal line to write; `first` is the hello line as read.
std::expected<PluginGreeting, std::string> greet_plugin(std::string_view first, const server::ServiceState& state);

// Answers one request line of a plug-in into the connection's queue. `close` is the connection's own
// close signal, which `shutdown` cancels with those of the workspace's other plug-ins.
async::Task<void> answer_plugin(std::shared_ptr<Service> service, ConnectionId connection,
                                store::WorkspaceEntry workspace, CancelToken close, std::string line);

}  // namespace norvane::daemon::serve
