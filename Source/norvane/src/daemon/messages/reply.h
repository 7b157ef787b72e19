// What the service writes to a front end after the handshake: reply lines, the `Envelope` of one
// command and the pushed events.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "daemon/messages/handshake.h"
#include "json.h"

namespace norvane::daemon::messages {

// Reply lines are built as values, so their keys come in byte order.
struct Reply {
  // {"data":…,"id":…,"ok":true}
  static std::string ok_line(std::int64_t id, json::Value data);
  // {"error":…,"id":…,"ok":false} with the keys of `extra` merged in when it is an object (a merged key
  // replaces one of the same name).
  static std::string error_line(std::int64_t id, std::string_view message, json::Value extra);
};

// The result of one command.
struct Envelope {
  std::int32_t code = 0;
  bool ok = false;
  json::Value data;
  std::optional<std::string> error;

  // Text form, keys in the order code, ok, data, error (error null when absent).
  std::string serialize() const;
  // Value form (keys then in byte order).
  json::Value to_value() const;
  static Envelope failure(std::int32_t code, std::string message);
  // `code`, `ok` and `data` must be there (`data` may be null); `error` may be missing or null.
  static std::expected<Envelope, json::Error> from_value(const json::Value& value);
  bool operator==(const Envelope&) const = default;
};

namespace event {

struct WorkspaceChanged {
  std::string workspace;
  std::optional<std::vector<std::string>> paths;  // null when not known which files changed
  bool server = false;                            // written only when true
};

struct Transfer {
  std::uint64_t id = 0;  // written as decimal text
  std::string kind;      // "download" or "upload"
  std::string path;
  std::uint64_t bytes = 0;
  std::uint64_t total = 0;
  bool done = false;
  std::optional<std::string> error;
  bool backup = false;  // written only when true
  std::optional<std::string> build;
  std::optional<std::string> to;
};

struct Server {
  std::string host;
  bool signedIn = false;
  std::optional<std::uint64_t> retryAfter;
};

struct Notice {
  std::string level;
  std::string message;
};

struct GoingAway {
  std::string reason;
};

struct Welcome {
  std::vector<ServerEntry> servers;
  std::vector<WorkspaceView> workspaces;
};

}  // namespace event

using Event = std::variant<event::WorkspaceChanged, event::Transfer, event::Server, event::Notice, event::GoingAway,
                           event::Welcome>;

// Appends one event as compact JSON, `event` first and the variant's keys in their order.
void serialize_event(const Event& e, std::string& out);
std::string event_line(const Event& e);

}  // namespace norvane::daemon::messages
