// The editor plug-ins' side of the pipe (protocol 1): their hello and the service's welcome, their
// requests and the replies, the status answers and the pushed events.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "json.h"

namespace norvane::daemon::messages {

struct PluginHello {
  std::uint32_t protocol = 0;
  std::optional<std::string> clientVersion;
  std::string clientKind;  // the empty text when absent
  std::string token;
  std::optional<std::uint32_t> pluginRelease;
  static constexpr std::string_view json_name = "PluginHello";
  // The optional keys are declared defaulted (missing or null give none) so that the array form may end
  // before them.
  static constexpr auto json_fields() {
    return std::tuple{json::required("protocol", &PluginHello::protocol),
                      json::defaulted("clientVersion", &PluginHello::clientVersion),
                      json::defaulted("clientKind", &PluginHello::clientKind),
                      json::required("token", &PluginHello::token),
                      json::defaulted("pluginRelease", &PluginHello::pluginRelease)};
  }
  static std::expected<PluginHello, json::Error> from_value(const json::Value& value);
  // The first line as received, where a key given twice is a duplicate-field error.
  static std::expected<PluginHello, json::Error> from_line(std::string_view line);
  // The lowest `pluginRelease` accepted for this `clientKind`; an absent release counts as 0.
  static std::uint32_t release_minimum(std::string_view kind);
  bool release_accepted() const { return pluginRelease.value_or(0) >= release_minimum(clientKind); }
  bool operator==(const PluginHello&) const = default;
};

struct PluginWelcome {
  bool ok = true;
  std::uint32_t protocol = 1;
  std::string daemonVersion;
  std::string workspace;  // the workspace's root folder as display text
  std::optional<std::string> project;
  std::optional<std::string> host;
  std::optional<std::string> user;
  static constexpr std::string_view json_name = "PluginWelcome";
  static constexpr auto json_fields() {
    return std::tuple{json::required("ok", &PluginWelcome::ok),
                      json::required("protocol", &PluginWelcome::protocol),
                      json::required("daemonVersion", &PluginWelcome::daemonVersion),
                      json::required("workspace", &PluginWelcome::workspace),
                      json::optional("project", &PluginWelcome::project, json::omit_none),
                      json::optional("host", &PluginWelcome::host, json::omit_none),
                      json::optional("user", &PluginWelcome::user, json::omit_none)};
  }
  static PluginWelcome make(std::string_view version, std::string_view workspace);
  PluginWelcome set_host(std::string host) &&;
  PluginWelcome set_user(std::string user) &&;
  PluginWelcome set_project(std::string project) &&;
  std::string serialize() const;
};

namespace plugin_op {
struct Ping {
  bool operator==(const Ping&) const = default;
};
struct Status {
  bool operator==(const Status&) const = default;
};
struct States {
  std::vector<std::string> paths;
  bool operator==(const States&) const = default;
};
struct Refresh {
  bool wait = false;
  bool operator==(const Refresh&) const = default;
};
struct Shutdown {
  bool operator==(const Shutdown&) const = default;
};
}  // namespace plugin_op

using PluginOp =
    std::variant<plugin_op::Ping, plugin_op::Status, plugin_op::States, plugin_op::Refresh, plugin_op::Shutdown>;

struct PluginReply;

struct PluginRequest {
  std::int64_t id = 0;
  PluginOp op;
  // The request, or the failure reply to send ("unsupported request: " and the reader's text).
  static std::expected<PluginRequest, PluginReply> deserialize(std::string_view line);
  bool operator==(const PluginRequest&) const = default;
};

struct PluginReply {
  std::int64_t id = 0;
  bool ok = true;
  std::optional<json::Value> data;  // success: left out when the operation has no answer
  std::string error;                // failure
  static PluginReply success(std::int64_t id, std::optional<json::Value> data);
  static PluginReply failure(std::int64_t id, std::string error);
  std::string serialize_ok() const;
  std::string serialize_error() const;
  // The form that `ok` says.
  std::string serialize() const { return ok ? serialize_ok() : serialize_error(); }
};

// The state of one path as a plug-in sees it.
namespace file_status {
struct UpToDate {};
struct Unknown {};
struct Modified {};
struct Outdated {
  std::uint64_t headRevision = 0;
  bool withChanges = false;
};
struct CheckedOutByMe {
  bool modified = false;
};
struct LockedByOther {
  std::string holder;
};
struct LockedByMeElsewhere {
  std::string deviceName;
};
struct MarkedForAdd {};
struct MarkedForDelete {};
struct NotAdded {};
struct NamingIssue {
  std::string reason;
};
struct MovedHere {
  std::string from;
  bool detected = false;
  std::optional<std::string> blockedBy;
};
struct MovedAway {
  std::string to;
};
}  // namespace file_status

using FileStatus =
    std::variant<file_status::UpToDate, file_status::Unknown, file_status::Modified, file_status::Outdated,
                 file_status::CheckedOutByMe, file_status::LockedByOther, file_status::LockedByMeElsewhere,
                 file_status::MarkedForAdd, file_status::MarkedForDelete, file_status::NotAdded,
                 file_status::NamingIssue, file_status::MovedHere, file_status::MovedAway>;

// {"status":…} with the status's detail keys beside it, as a value (keys in byte order).
json::Value file_status_value(const FileStatus& status);

struct StatusAnswer {
  std::uint64_t clients = 0;
  std::string configDir;
  std::string daemonVersion;
  std::vector<std::string> inconsistent;
  std::optional<std::string> lastError;
  std::uint64_t leasesAgeSeconds = 0;
  std::uint64_t pendingSubmitCount = 0;
  bool populated = false;
  std::optional<std::string> project;
  bool signedIn = false;
  std::string workspace;
  json::Value serialize() const;
};

struct StatesAnswer {
  std::optional<std::string> lastError;
  std::uint64_t leasesAgeSeconds = 0;
  bool signedIn = false;
  std::map<std::string, FileStatus> states;  // by project path
  json::Value serialize() const;
};

namespace plugin_event {
struct StateChanged {
  std::optional<std::vector<std::string>> paths;  // left out when any path may have changed
  static constexpr std::string_view json_tag_key = "event";
  static constexpr std::string_view json_tag = "stateChanged";
  static constexpr std::string_view json_name = "StateChanged";
  static constexpr auto json_fields() {
    return std::tuple{json::optional("paths", &StateChanged::paths, json::omit_none)};
  }
};
struct AuthChanged {
  bool signedIn = false;
  static constexpr std::string_view json_tag_key = "event";
  static constexpr std::string_view json_tag = "authChanged";
  static constexpr std::string_view json_name = "AuthChanged";
  static constexpr auto json_fields() { return std::tuple{json::required("signedIn", &AuthChanged::signedIn)}; }
};
struct GoingAway {
  std::string reason;
  static constexpr std::string_view json_tag_key = "event";
  static constexpr std::string_view json_tag = "goingAway";
  static constexpr std::string_view json_name = "GoingAway";
  static constexpr auto json_fields() { return std::tuple{json::required("reason", &GoingAway::reason)}; }
};
}  // namespace plugin_event

using PluginEvent = std::variant<plugin_event::StateChanged, plugin_event::AuthChanged, plugin_event::GoingAway>;
std::string serialize_plugin_event(const PluginEvent& e);

// Texts of protocol 1.
inline constexpr std::string_view kUnreadablePluginHello = "this plugin's hello couldn't be read; update the plugin.";
inline constexpr std::string_view kPluginTooOld = "this plugin is older than this Norvane supports; update the plugin.";
inline constexpr std::string_view kWorkspaceUnavailable = "the workspace can't be opened";

}  // namespace norvane::daemon::messages
