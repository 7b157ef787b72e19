// Check-out.

#include "ops/checkout.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "api.h"
#include "platform/beneath.h"
#include "platform/folders.h"
#include "workspace/workspace.h"

namespace norvane::ops::checkout {
namespace {

using Paths = std::vector<std::string>;

// The message when the server locked nothing.
std::string nothing_locked(const std::vector<CheckoutConflict>& conflicts, const Paths& missing) {
  std::vector<std::pair<std::string, std::string>> reasons;
  for (const auto& c : conflicts) {
    reasons.emplace_back(c.path, fmt::format("checked out by {} on {}", c.username, c.device_name));
  }
  for (const auto& path : missing) reasons.emplace_back(path, "not on the server");
  if (reasons.size() == 1) {
    return fmt::format("Couldn't check out {}, as it's {}.", reasons[0].first, reasons[0].second);
  }
  Paths lines;
  for (const auto& [path, reason] : reasons) lines.push_back(fmt::format("  {}: {}", path, reason));
  return fmt::format("Couldn't check out any of these:\n{}", fmt::join(lines, "\n"));
}

}  // namespace

async::Task<OpResult<std::optional<CheckoutResult>>> checkout(WorkspaceState& ws, Paths paths) {
  auto locked_states = co_await lock_current_states(ws);
  if (!locked_states) co_return std::unexpected(std::move(locked_states.error()));
  workspace::StateGuard& guard = locked_states->guard;
  // Base and changelist are read from the snapshot, which this operation holds to its end: the save
  // below replaces the guard's, and a reference into those would outlive them.
  const StatesSnapshot& snap = *locked_states->snapshot;
  std::shared_ptr<const local_db::ServerFiles> listed = snap.server_files;
  const local_db::Changelist& changelist = snap.local.changelist;

  // The server knows a moved file by its source path; the file lives at the move's target.
  std::map<std::string, std::string, std::less<>> moved;
  for (const auto& [to, move] : changelist.moves) moved.emplace(move.from, to);
  auto local_path = [&](const std::string& p) -> const std::string& {
    auto it = moved.find(p);
    return it == moved.end() ? p : it->second;
  };

  Paths candidates;
  if (paths.empty()) {
    for (const auto& [path, state] : snap.comparison.states) {
      if (std::holds_alternative<workspace::Modified>(state)) candidates.push_back(path);
    }
  } else {
    // A path the user deleted stays deleted: checking it out would bring the file back.
    for (const auto& [path, file] : *listed) {
      if (path_selected(path, paths) && !changelist.del.contains(path)) candidates.push_back(path);
    }
    for (const auto& [to, move] : changelist.moves) {
      if (path_selected(to, paths)) candidates.push_back(move.from);
    }
  }
  sort_unique(candidates);
  if (candidates.empty()) co_return std::nullopt;

  auto session = co_await server_session(ws);
  if (!session) co_return std::unexpected(std::move(session.error()));
  protocol::PathsRequest answer_body{candidates};
  auto answer =
      co_await api::checkout(session->server, transfer::current_token(*session), ws.project_id, std::move(answer_body));
  if (!answer) co_return std::unexpected(OpError{std::move(answer.error())});

  // Only the locks this check-out took are ever given back: the others were held before it.
  Paths locked = answer->locked;
  sort_unique(locked);
  Paths held = answer->locked;
  held.insert(held.end(), answer->already.begin(), answer->already.end());
  sort_unique(held);
  CheckoutResult result;
  for (const auto& c : answer->conflicts) result.conflicts.push_back({c.path, c.holder, c.deviceName});
  result.missing = answer->missing;
  if (held.empty()) co_return std::unexpected(OpError::message(nothing_locked(result.conflicts, result.missing)));

  // A submit that landed after the list above was read and before the lock is the version now held:
  // the list is read again, so that it is that version which is compared and brought in. When it
  // can't be, the earlier list stands; the refresh at the end reports the failure.
  if (!locked.empty()) {
    if (auto tree = co_await server_tree(ws); tree) {
      auto view = co_await ws.server_view->read_view();
      listed = std::move(view.server_files);
    }
  }
  const local_db::ServerFiles& server = *listed;

  const local_db::BaseMap& old_base = *snap.local.base;
  auto base_hash = [&](const std::string& p) -> std::optional<std::string> {
    auto it = old_base.find(p);
    if (it == old_base.end()) return std::nullopt;
    return it->second.hash;
  };
  auto server_hash = [&](const std::string& p) -> std::optional<std::string> {
    auto it = server.find(p);
    if (it == server.end()) return std::nullopt;
    return it->second.hash;
  };

  // Files brought up to date: missing here, or unedited while the server has moved on. A moved file
  // is never downloaded; its own content is at the target.
  std::vector<FetchItem> items;
  for (const auto& p : held) {
    if (moved.contains(p)) continue;
    const bool present = has_local_file(snap, p);
    auto here = local_hash(snap, p);
    auto b = base_hash(p);
    // With what the scan saw there: a file saved over, or made, while its download runs is kept.
    if (!present || (here && b && *here == *b && server_hash(p) != b)) items.push_back({p, p, seen_on_disk(snap, p)});
  }
  FetchOutcome outcome = co_await fetch_into_workspace(ws.root, items, *session, server, true);
  std::vector<scan::KnownHash> written;
  for (const auto& [path, fetched] : outcome.fetched) written.push_back({path, fetched.hash, fetched.placed});
  co_await record_file_hashes(ws, written);

  auto base = std::make_shared<local_db::BaseMap>(old_base);
  for (const auto& [path, fetched] : outcome.fetched)
    (*base)[path] = local_db::BaseEntry{fetched.revision, fetched.hash};
  for (const auto& p : held) {
    auto here = local_hash(snap, local_path(p));
    auto it = server.find(p);
    if (here && it != server.end() && *here == it->second.hash) {
      (*base)[p] = local_db::BaseEntry{it->second.revision, it->second.hash};
    }
  }
  workspace::LocalState next{base, changelist};
  if (auto saved = co_await save_state(ws, guard, std::move(next)); !saved) {
    co_return std::unexpected(std::move(saved.error()));
  }

  Paths touched;
  for (const auto& p : held) touched.push_back(local_path(p));
  workspace::note_touched_paths(ws, touched);
  Paths write_failures = co_await async::run_blocking([&] { return set_read_only_each(ws.root, touched, false); });

  if (!outcome.failed.empty() || !write_failures.empty()) {
    Paths taken;
    for (const auto& p : locked) taken.push_back(local_path(p));
    co_await async::run_blocking([&] { (void)set_read_only_each(ws.root, taken, true); });
    std::string reason = !outcome.failed.empty()
                             ? fmt::format("{} couldn't be downloaded ({})", outcome.failed.begin()->first,
                                           outcome.failed.begin()->second)
                             : fmt::format("{} couldn't be made writable", join_paths(write_failures));
    bool undone = true;
    if (!locked.empty()) {
      protocol::PathsRequest released_body{locked};
      auto released = co_await api::release(session->server, transfer::current_token(*session), ws.project_id,
                                            std::move(released_body));
      undone = released.has_value();
    }
    co_return std::unexpected(OpError::message(
        fmt::format("Couldn't check out {}: {}, {}", join_paths(held), reason,
                    undone ? "so the checkout was undone. It's safe to try again."
                           : "and undoing the checkout failed too, so you still have it. It's safe to try again.")));
  }

  for (const auto& p : held) {
    auto here = local_hash(snap, local_path(p));
    auto b = base_hash(p);
    auto s = server_hash(p);
    if (here && b && *here != *b && b != s && here != s) result.outdated.push_back(p);
  }
  result.paths = std::move(held);
  if (auto tree = co_await server_tree(ws); !tree) co_return std::unexpected(std::move(tree.error()));
  co_await publish_states(ws, guard, std::move(touched));
  co_return result;
}

}  // namespace norvane::ops::checkout
