/*
 * Keeps the idle time in step with the connection registry: a new connection clears it, and
 * removing the last one sets it to now.
 */
#include "daemon/server/state.h"

#include "async.h"

namespace norvane::daemon::server {

ConnectionId ServiceState::add_connection(ConnectionEntry entry) {
  const ConnectionId id = next_connection_id.fetch_add(1);
  registry.insert(id, std::move(entry));
  std::lock_guard lock(idle_m);
  idle_since.reset();
  return id;
}

void ServiceState::remove_connection(ConnectionId id) {
  if (!registry.remove(id)) return;
  std::lock_guard lock(idle_m);
  // Read under idle_m: a connection inserted meanwhile either shows in the size or clears the time
  // afterwards.
  if (registry.size() == 0) idle_since = async::clock().now();
}

}  // namespace norvane::daemon::server
