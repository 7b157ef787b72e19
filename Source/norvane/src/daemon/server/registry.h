// The service's table of live connections and the delivery of every line after the handshake: replies
// to one connection, front-end events by subscription, editor-plug-in events by workspace.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "daemon/messages/plugin.h"
#include "daemon/messages/reply.h"
#include "daemon/server/signals.h"
#include "json.h"
#include "transfer/cancel.h"

namespace norvane::daemon::server {

using ConnectionId = std::uint64_t;
using CancelToken = transfer::CancelToken;

struct Subscription {
  enum class Kind { NotSubscribed, All, Only };
  Kind kind = Kind::NotSubscribed;
  std::vector<std::string> roots;  // Only

  // A `subscribe` request's `workspaces`: an array gives Only with its text items (others skipped),
  // anything else All.
  static Subscription from_request(const json::Value& workspaces);
};

// True for All, and for Only when the root equals one of its paths.
bool subscription_covers(const Subscription& subscription, std::string_view root);

struct ConnectionEntry {
  std::optional<std::string> plugin_workspace;  // absent for front ends
  Subscription subscription;
  OutboxSender outbox;
  CancelToken close;
};

// Held under its own mutex, and only for lookups and collecting ids: lines are written as JSON, and put
// into outboxes, outside it.
class ConnectionRegistry {
 public:
  void insert(ConnectionId id, ConnectionEntry entry);
  // Removes the entry; true when the registry is empty afterwards.
  bool remove(ConnectionId id);
  // False for an unknown id.
  bool set_subscription(ConnectionId id, Subscription subscription);

  // Puts the line into that connection's outbox; an unknown or closed connection drops it.
  void send(ConnectionId id, OutgoingLine line) const;
  // To every front end whose subscription covers the event (no root: only those subscribed to All).
  void broadcast(const std::optional<std::string>& root, const messages::Event& event) const;
  void send_plugins(std::string_view root, const messages::PluginEvent& event) const;
  std::vector<ConnectionId> plugin_ids(std::string_view root) const;
  std::size_t plugin_count(std::string_view root) const;
  std::size_t size() const;

  // Shut-down: under the mutex, puts `line` into every outbox and cancels every close token (neither
  // waits).
  void close_all(const std::string& line) const;
  // The same for the plug-in connections of one root other than `except`.
  void close_plugins(std::string_view root, ConnectionId except, const std::string& line) const;

 private:
  template <class Select>
  std::vector<ConnectionId> collect(Select select) const;
  mutable std::mutex m_;
  std::unordered_map<ConnectionId, ConnectionEntry> entries_;
};

}  // namespace norvane::daemon::server
