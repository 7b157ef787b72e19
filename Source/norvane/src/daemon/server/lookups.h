// The service's look-ups in the workspace list: a workspace by its root text or a plug-in's token, the
// account for a server, a request's server and account, and closing open workspaces the list changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/registry.h"

namespace norvane::daemon::server {

struct ServiceState;

// The entry whose root, as display text, is byte-equal to the text.
std::optional<store::WorkspaceEntry> find_workspace(const ServiceState& state, std::string_view root_text);
// The entry whose token file holds exactly this 64-byte token (compared in full).
std::optional<store::WorkspaceEntry> find_plugin_workspace(const ServiceState& state, std::string_view token);
// The current account's handle when it is of that origin, else the first workspace's of that origin.
std::optional<std::string> account_for_server(const ServiceState& state, std::string_view origin);

struct ResolvedServer {
  std::optional<std::string> origin;
  std::optional<std::string> handle;
};
// No server text: the current account's origin. A text that isn't a server address gives neither.
ResolvedServer resolve_server(const ServiceState& state, const std::optional<std::string>& server);

// Stops and forgets every open workspace the list no longer holds as it was opened.
void prune_open_workspaces(ServiceState& state);

}  // namespace norvane::daemon::server
