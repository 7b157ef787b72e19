// The service's own sources of events: a server's sign-in state, locks another user released, and the
// file states of an open workspace changing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvane::daemon::server {

struct ServiceState;

// `authChanged` to the plug-ins of every workspace of the origin, then `server` to the front ends
// subscribed to All. A workspace list that can't be read leaves the plug-ins out.
void broadcast_sign_in(const ServiceState& state, const std::string& origin, bool signed_in,
                       std::optional<std::uint64_t> retry_after = std::nullopt);

// Locks of some account that someone released.
struct LockRelease {
  std::vector<std::string> paths;
  std::string holder;       // the account that held them
  std::string released_by;  // who released them
};

struct WarningContext {
  std::string handle;  // the workspace's account
  std::string root;
  std::weak_ptr<ServiceState> service;
};
// A `notice` warning, naming the workspace, for each release of this workspace's account's locks.
void broadcast_warning(const WarningContext& context, const std::vector<LockRelease>& releases);

// Reads the server view's feed cursor without waiting; none while the view is being written.
using CursorProbe = std::function<std::optional<std::int64_t>()>;

struct StateChangeContext {
  std::string root;
  std::weak_ptr<ServiceState> service;
  CursorProbe cursor;
  std::shared_ptr<std::atomic<std::int64_t>> last_stamp;  // the cursor seen last
};
// The cursor for a new workspace's stamp: the smallest value while the view is being written, so the
// first change then reports the server as changed.
std::int64_t initial_stamp(const CursorProbe& cursor);
// `stateChanged` to the workspace's plug-ins and `workspaceChanged` to its front ends; no paths means
// any file may have changed. `server` is true when the cursor moved since the last call, or when the
// view could not be read at once (the stored stamp then stays as it was).
void broadcast_state_changed(const StateChangeContext& context, const std::optional<std::vector<std::string>>& paths);

struct FeedEndContext {
  std::string origin;
  std::weak_ptr<ServiceState> service;
};
// A change feed that ended because the server no longer accepts the sign-in (status 2) reports the
// server as signed out; other statuses do nothing.
void feed_ended(const FeedEndContext& context, int status);

}  // namespace norvane::daemon::server
