/*
 * Turns changes in sign-in, locks and file states into messages sent through the service's
 * registry to plug-ins and front ends. The context structs hold the service weakly, so a late
 * callback finds it gone and does nothing instead of keeping it alive. The state-change path also
 * carries a shared stamp, set from the initial cursor, that tells whether the server side moved
 * between two calls.
 */
#include "daemon/server/events.h"

#include <fmt/format.h>

#include <limits>

#include "daemon/server/state.h"
#include "engine.h"
#include "store/registry.h"
#include "store/store.h"

namespace norvane::daemon::server {
namespace {

// Folds only A to Z, so "@Bob" equals "@bob", while bytes outside ASCII must match exactly.
bool equal_ascii_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += separator;
    out += p;
  }
  return out;
}

}  // namespace

void broadcast_sign_in(const ServiceState& state, const std::string& origin, bool signed_in,
                       std::optional<std::uint64_t> retry_after) {
  if (auto registry = store::load_registry(state.engine->store()->config_dir())) {
    for (const auto& w : registry->file.workspaces)
      if (w.origin == origin) state.registry.send_plugins(w.root, messages::plugin_event::AuthChanged{signed_in});
  }
  state.registry.broadcast(std::nullopt, messages::event::Server{origin, signed_in, retry_after});
}

void broadcast_warning(const WarningContext& context, const std::vector<LockRelease>& releases) {
  auto service = context.service.lock();
  if (!service) return;
  // One notice per matching release: paths a and b released by @carol read "@carol released your
  // lock on a, b".
  for (const auto& release : releases) {
    if (!equal_ascii_folded(release.holder, context.handle)) continue;
    service->registry.broadcast(
        context.root, messages::event::Notice{"warning", fmt::format("{} released your lock on {}", release.released_by,
                                                                     join(release.paths, ", "))});
  }
}

// Without a probe the stamp is 0, the same value a change then reads, so the server never counts
// as changed.
std::int64_t initial_stamp(const CursorProbe& cursor) {
  if (auto now = cursor ? cursor() : std::optional<std::int64_t>(0)) return *now;
  return std::numeric_limits<std::int64_t>::min();
}

void broadcast_state_changed(const StateChangeContext& context, const std::optional<std::vector<std::string>>& paths) {
  auto service = context.service.lock();
  if (!service) return;
  // The exchange stores the new cursor and returns the old one in a single atomic step. With stamp
  // 5 and cursor 7 this call reports a server change and leaves 7; the next call, still at 7,
  // reports none.
  bool server = true;
  // A view being written can't be read now: say the server may have changed, and keep the stamp, so
  // the next call compares with the cursor seen last.
  if (auto now = context.cursor ? context.cursor() : std::optional<std::int64_t>(0))
    server = context.last_stamp->exchange(*now) != *now;
  service->registry.send_plugins(context.root, messages::plugin_event::StateChanged{paths});
  service->registry.broadcast(context.root,
                              messages::event::WorkspaceChanged{store::path_text(context.root), paths, server});
}

void feed_ended(const FeedEndContext& context, int status) {
  if (status != 2) return;
  if (auto service = context.service.lock()) broadcast_sign_in(*service, context.origin, false);
}

}  // namespace norvane::daemon::server
