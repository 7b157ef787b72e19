// The first lines of a front-end connection: the front end's `Hello`, and the service's `Welcome` or
// `Refusal` (the refusal serves editor plug-ins too).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json.h"

namespace norvane::daemon::messages {

inline constexpr std::uint32_t kFrontendProtocol = 2;
inline constexpr std::uint32_t kPluginProtocol = 1;

struct Hello {
  std::uint32_t protocol = kFrontendProtocol;
  std::string clientVersion;
  std::string clientKind;
  std::string token;
  static constexpr std::string_view json_name = "Hello";
  static constexpr auto json_fields() {
    return std::tuple{json::required("protocol", &Hello::protocol),
                      json::required("clientVersion", &Hello::clientVersion),
                      json::required("clientKind", &Hello::clientKind), json::required("token", &Hello::token)};
  }
  static std::expected<Hello, json::Error> from_value(const json::Value& value);
  // The first line as received: unlike a parsed value, it still shows a key given twice, a duplicate-field
  // error.
  static std::expected<Hello, json::Error> from_line(std::string_view line);
  // As the front end sends it: a value, so its keys go out in byte order.
  json::Value to_value() const;
  bool operator==(const Hello&) const = default;
};

struct ServerEntry {
  std::string host;
  std::string user;
  bool signedIn = false;
  bool remembered = false;
  static constexpr std::string_view json_name = "ServerEntry";
  static constexpr auto json_fields() {
    return std::tuple{json::required("host", &ServerEntry::host), json::required("user", &ServerEntry::user),
                      json::required("signedIn", &ServerEntry::signedIn),
                      json::required("remembered", &ServerEntry::remembered)};
  }
  json::Value to_value() const;
  bool operator==(const ServerEntry&) const = default;
};

struct WorkspaceView {
  std::string root;  // display text; requests name a workspace by exactly this text
  std::string project;
  std::string projectId;
  std::string host;
  std::string user;
  bool missing = false;
  static constexpr std::string_view json_name = "WorkspaceView";
  static constexpr auto json_fields() {
    return std::tuple{
        json::required("root", &WorkspaceView::root),           json::required("project", &WorkspaceView::project),
        json::required("projectId", &WorkspaceView::projectId), json::required("host", &WorkspaceView::host),
        json::required("user", &WorkspaceView::user),           json::required("missing", &WorkspaceView::missing)};
  }
  json::Value to_value() const;
  bool operator==(const WorkspaceView&) const = default;
};

struct Welcome {
  bool ok = true;
  std::uint32_t protocol = kFrontendProtocol;
  std::string daemonVersion;
  std::vector<ServerEntry> servers;
  std::vector<WorkspaceView> workspaces;
  static constexpr std::string_view json_name = "Welcome";
  static constexpr auto json_fields() {
    return std::tuple{json::required("ok", &Welcome::ok), json::required("protocol", &Welcome::protocol),
                      json::required("daemonVersion", &Welcome::daemonVersion),
                      json::required("servers", &Welcome::servers), json::required("workspaces", &Welcome::workspaces)};
  }
  std::string serialize() const;
  json::Value to_value() const;
};

struct Refusal {
  bool ok = false;
  std::uint32_t protocol = kFrontendProtocol;
  std::string daemonVersion;
  std::string error;
  static constexpr std::string_view json_name = "Refusal";
  static constexpr auto json_fields() {
    return std::tuple{json::required("ok", &Refusal::ok), json::required("protocol", &Refusal::protocol),
                      json::required("daemonVersion", &Refusal::daemonVersion),
                      json::required("error", &Refusal::error)};
  }
  std::string serialize() const;

  static Refusal for_client(std::string_view version, std::string_view error);
  static Refusal client_token_rejected(std::string_view version);
  static Refusal for_plugin(std::string_view version, std::string_view error);
  static Refusal plugin_token_rejected(std::string_view version);
};

// Texts of refusals.
inline constexpr std::string_view kUnreadableHello = "this client's hello couldn't be read; update Norvane.";
inline constexpr std::string_view kClientTokenRejected =
    "the daemon's token was rejected; restart Norvane to read the current one.";
inline constexpr std::string_view kUnknownProtocol =
    "this client speaks a protocol this daemon doesn't; update Norvane.";
inline constexpr std::string_view kOutOfConnections =
    "Norvane's background service is out of connections; try again in a moment.";

// The longest first line the service reads as a hello. A hello is a few hundred bytes (its token
// is 64 characters); a first line past this is no hello of ours and is refused without reading on.
inline constexpr std::size_t kHelloLineLimit = 64 * 1024;

}  // namespace norvane::daemon::messages
