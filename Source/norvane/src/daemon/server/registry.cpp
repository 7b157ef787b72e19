/*
 * Keeps the live connections in one map under one mutex and puts lines into their outboxes. An
 * event goes out in two steps: the matching ids are copied under the lock, then `send` takes the
 * lock again for each id, so a connection removed or told to close in between gets nothing. The
 * mutex isn't recursive, so no method calls another locking one while holding it. A set close
 * token means the farewell is already in the outbox; it is checked under the same lock, so the
 * registry puts nothing after it.
 */
#include "daemon/server/registry.h"

#include "engine.h"

namespace norvane::daemon::server {

Subscription Subscription::from_request(const json::Value& workspaces) {
  const auto* list = workspaces.if_array();
  if (!list) return {Kind::All, {}};
  // An array without text items stays Only with no roots: [3] covers nothing, rather than falling
  // back to All.
  Subscription s{Kind::Only, {}};
  for (const auto& item : *list)
    if (const auto* text = item.if_string()) s.roots.push_back(*text);
  return s;
}

bool subscription_covers(const Subscription& subscription, std::string_view root) {
  switch (subscription.kind) {
    case Subscription::Kind::NotSubscribed:
      return false;
    case Subscription::Kind::All:
      return true;
    case Subscription::Kind::Only:
      break;
  }
  // Roots are kept as the client wrote them, so both sides are turned into keys before they are
  // compared.
  const std::string key = engine::root_key(root);
  for (const auto& r : subscription.roots)
    if (engine::root_key(r) == key) return true;
  return false;
}

void ConnectionRegistry::insert(ConnectionId id, ConnectionEntry entry) {
  std::lock_guard lock(m_);
  entries_.insert_or_assign(id, std::move(entry));
}

bool ConnectionRegistry::remove(ConnectionId id) {
  std::lock_guard lock(m_);
  // Erasing an unknown id is no error; the answer still tells whether the table is empty.
  entries_.erase(id);
  return entries_.empty();
}

bool ConnectionRegistry::set_subscription(ConnectionId id, Subscription subscription) {
  std::lock_guard lock(m_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  it->second.subscription = std::move(subscription);
  return true;
}

void ConnectionRegistry::send(ConnectionId id, OutgoingLine line) const {
  std::lock_guard lock(m_);
  auto it = entries_.find(id);
  // A closing connection's last line (goingAway) was its last: nothing follows it out.
  if (it != entries_.end() && !it->second.close.is_set()) it->second.outbox.put(std::move(line));
}

// Copies ids, not pointers, as an entry may be erased once the lock is released. `select` runs
// under the mutex, so it must not call back into the registry.
template <class Select>
std::vector<ConnectionId> ConnectionRegistry::collect(Select select) const {
  std::vector<ConnectionId> ids;
  std::lock_guard lock(m_);
  for (const auto& [id, entry] : entries_)
    if (select(entry)) ids.push_back(id);
  return ids;
}

void ConnectionRegistry::broadcast(const std::optional<std::string>& root, const messages::Event& event) const {
  const auto ids = collect([&](const ConnectionEntry& e) {
    // Plug-ins are passed over whatever their subscription; their events go through
    // `send_plugins`.
    if (e.plugin_workspace) return false;
    if (!root) return e.subscription.kind == Subscription::Kind::All;
    return subscription_covers(e.subscription, *root);
  });
  // Each receiver gets its own copy of the line.
  for (ConnectionId id : ids) send(id, messages::event_line(event));
}

std::vector<ConnectionId> ConnectionRegistry::plugin_ids(std::string_view root) const {
  const std::string key = engine::root_key(root);
  return collect(
      [&](const ConnectionEntry& e) { return e.plugin_workspace && engine::root_key(*e.plugin_workspace) == key; });
}

void ConnectionRegistry::send_plugins(std::string_view root, const messages::PluginEvent& event) const {
  for (ConnectionId id : plugin_ids(root)) send(id, messages::serialize_plugin_event(event));
}

std::size_t ConnectionRegistry::plugin_count(std::string_view root) const {
  return plugin_ids(root).size();
}

std::size_t ConnectionRegistry::size() const {
  std::lock_guard lock(m_);
  return entries_.size();
}

void ConnectionRegistry::close_all(const std::string& line) const {
  // The farewell and the cancel share one hold of the lock, so no `send` can slip a line in
  // between them.
  std::lock_guard lock(m_);
  for (const auto& [id, entry] : entries_) {
    // One already going was told so: its farewell stays its last line.
    if (!entry.close.is_set()) entry.outbox.put(line);
    entry.close.cancel();
  }
}

void ConnectionRegistry::close_plugins(std::string_view root, ConnectionId except, const std::string& line) const {
  const std::string key = engine::root_key(root);
  std::lock_guard lock(m_);
  for (const auto& [id, entry] : entries_) {
    // The `except` connection keeps its token unset, so `send` still reaches it afterwards.
    if (id == except || !entry.plugin_workspace || engine::root_key(*entry.plugin_workspace) != key) continue;
    if (!entry.close.is_set()) entry.outbox.put(line);
    entry.close.cancel();
  }
}

}  // namespace norvane::daemon::server
