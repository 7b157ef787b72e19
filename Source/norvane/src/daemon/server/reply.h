// How the service fills the lines it writes: reply lines with the machine keys of sign-in failures, the
// version rule for front ends, the `Welcome`, and the plug-ins' per-path status.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "daemon/messages/handshake.h"
#include "daemon/messages/plugin.h"
#include "json.h"
#include "session.h"
#include "version.h"
#include "workspace/compare.h"

namespace norvane::store {
class Store;
}

namespace norvane::daemon::server {

struct ServiceState;

// A value as one compact JSON line (no line end).
std::string value_line(const json::Value& value);

// The failure of one front-end request: the user's sentence and the machine keys merged beside `error`.
struct RequestFailure {
  std::string message;
  json::Value extra = json::Value(json::Value::Object{});
};
// The reply line of a request's failure.
std::string failure_line(std::int64_t id, const RequestFailure& failure);

// `code` and its further keys for a failed login, setup or logout; empty when there are none.
json::Value error_keys(const session::SessionError& error);

enum class VersionVerdict { Compatible, ClientNewer, ClientOlder };
// No version (the text did not parse) counts as older. Patch parts are never compared.
VersionVerdict compare_client_version(const std::optional<protocol::Version>& client,
                                      const protocol::Version& own = protocol::version::current());
// The refusal text for a front end older than the service.
std::string old_client_text(std::string_view client_kind, std::string_view client_version,
                            std::string_view own = protocol::version::kCurrentText);
// The answer to every request but `restart` of a front end newer than the service.
std::string newer_client_text(std::string_view own = protocol::version::kCurrentText);

// Adds the server unless an entry with the same host and user is there already.
void add_server_entry(messages::Welcome& welcome, const store::Store& store, const std::string& origin,
                      const std::string& handle);
messages::Welcome build_welcome(const ServiceState& state);
messages::Welcome build_welcome(const store::Store& store);

// The plug-in status of a path: its state, or upToDate/unknown by whether the workspace knows it.
messages::FileStatus file_status_for_path(const std::optional<workspace::FileState>& state, bool known);

}  // namespace norvane::daemon::server
