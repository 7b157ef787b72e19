// moveWorkspace: gives a workspace a new root folder, moving the folder there when it is still in its
// old place, or following a folder the user moved and forgetting the pending adds and moves whose
// files did not come along.
#include <chrono>
#include <filesystem>
#include <system_error>

#include "daemon/requests/requests.h"
#include "daemon/server/lookups.h"
#include "daemon/server/open.h"
#include "daemon/server/state.h"
#include "engine.h"
#include "exec/error.h"
#include "ops/ops.h"
#include "store/registry.h"

namespace norvane::daemon::requests {
namespace {

namespace fs = std::filesystem;

inline constexpr std::chrono::seconds kStopWait{5};

RequestFailure move_failure(std::string text) {
  return RequestFailure{std::move(text)};
}

bool is_present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Closes the service's open workspace of the root, waiting a bounded time for its tasks to end.
async::Task<void> close_open_workspace(server::ServiceState& state, const std::string& root) {
  std::shared_ptr<server::OpenWorkspace> closing;
  {
    std::lock_guard lock(state.open_workspaces_m);
    for (auto it = state.open_workspaces.begin(); it != state.open_workspaces.end(); ++it) {
      if (!engine::same_root(it->second->entry.root, root)) continue;
      closing = std::move(it->second);
      state.open_workspaces.erase(it);
      break;
    }
  }
  if (!closing) co_return;
  closing->stop.cancel();
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  while (!closing->stopped.is_set() && std::chrono::steady_clock::now() < deadline)
    co_await async::sleep_for(std::chrono::milliseconds(10));
}

// Renames the folder when the service moves it, then records the new root; a failed recording moves
// the folder back. Blocking.
std::expected<store::WorkspaceEntry, std::string> move_and_record(const fs::path& config_dir, const fs::path& old_root,
                                                                  const fs::path& to, bool rename) {
  std::error_code ec;
  if (rename) {
    fs::rename(old_root, to, ec);
    if (ec)
      return std::unexpected("couldn't rename " + store::path_text(old_root) + ": " + ec.message() +
                             "; a program may have something in it open");
  }
  std::string problem;
  if (auto registry = store::load_registry(config_dir); !registry) {
    problem = registry.error().text();
  } else if (auto moved = registry->move_workspace(old_root, to); !moved) {
    problem = moved.error().text();
  } else {
    return std::move(*moved);
  }
  if (rename) {
    fs::rename(to, old_root, ec);
    if (ec)
      problem += " Moving the folder back failed too (" + ec.message() + "), so its files are now in " +
                 store::path_text(to) + ".";
  }
  return std::unexpected(std::move(problem));
}

// With the workspace lock held: drops the pending adds and moves whose files the scan of the new root
// doesn't find, and answers how many went. The refresh's own bookkeeping may drop some of them first,
// so they are counted against the changelist as it was before it.
async::Task<std::expected<std::uint64_t, RequestFailure>> forget_missing(local_db::WorkspaceState& ws) {
  auto locking = workspace::lock_state(ws);
  auto guard = co_await std::move(locking);
  const local_db::Changelist before = guard->changelist;
  auto refreshing = workspace::refresh_states(ws, *guard, std::nullopt);
  auto refreshed = co_await std::move(refreshing);
  if (!refreshed) co_return std::unexpected(move_failure(refreshed.error().text()));
  const auto& found = (*refreshed)->scan->files;
  workspace::LocalState next = *guard;
  std::uint64_t dropped = 0;
  for (const auto& path : before.add) {
    if (found.contains(path)) continue;
    next.changelist.add.erase(path);
    ++dropped;
  }
  // A move whose file the refresh found under another name is recorded there now: kept, not dropped.
  const auto followed = [&](const local_db::MoveEntry& entry) {
    for (const auto& [now_to, now] : guard->changelist.moves)
      if (now.from == entry.from && !before.moves.contains(now_to) && found.contains(now_to)) return true;
    return false;
  };
  for (const auto& [path, entry] : before.moves) {
    if (found.contains(path) || followed(entry)) continue;
    next.changelist.moves.erase(path);
    ++dropped;
  }
  auto saving = ops::save_state(ws, guard, std::move(next));
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::unexpected(move_failure(saved.error().text()));
  co_return dropped;
}

}  // namespace

async::Task<Outcome> move_workspace(StatePtr state, messages::op::MoveWorkspace request) {
  auto entry = server::find_workspace(*state, request.workspace);
  if (!entry) co_return std::unexpected(move_failure("no workspace is linked at " + request.workspace));
  const fs::path to(request.to);
  // The system reads a path only up to a NUL byte: "/a\0/../b" would move the folder to "/a".
  if (!to.is_absolute() || request.to.find('\0') != std::string::npos)
    co_return std::unexpected(move_failure(request.to + " isn't a full path"));
  const fs::path old_root(entry->root);
  const bool service_moves = is_present(old_root);
  if (service_moves && is_present(to)) co_return std::unexpected(move_failure(request.to + " already exists"));

  auto opening = engine::open_workspace(state->engine, *entry);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(move_failure(opened.error().text()));

  std::expected<store::WorkspaceEntry, std::string> moved;
  {
    // Closed before the lock is taken: the watch task's refresh waits for that lock, so one due now
    // would otherwise run once the move lets go of it, at the old root, and record the files it no
    // longer finds there as gone. Closed first, it runs before the move, or the task ends.
    auto closing = close_open_workspace(*state, entry->root);
    co_await std::move(closing);
    auto locking = workspace::lock_state(**opened);
    auto guard = co_await std::move(locking);
    const fs::path config_dir = state->engine->config_dir();
    auto work = async::run_blocking([&] { return move_and_record(config_dir, old_root, to, service_moves); });
    moved = co_await std::move(work);
    if (moved) {
      // A command that took this state before the move and waits for its lock is refused once it has
      // it, rather than going on at the old root.
      (*opened)->moved_away = true;
      if (auto forgotten = engine::forget_workspace(*state->engine, entry->root)) forgotten->moved_away = true;
      // Opened again at the old root while the move waited for the lock (a plug-in's wake, a page's
      // request): that one is stopped too, or it would stay open and watched where nothing is linked.
      server::prune_open_workspaces(*state);
    }
  }
  if (!moved) co_return std::unexpected(move_failure(std::move(moved.error())));

  std::uint64_t forgotten = 0;
  if (!service_moves) {
    auto reopening = engine::open_workspace(state->engine, *moved);
    auto reopened = co_await std::move(reopening);
    if (!reopened) co_return std::unexpected(move_failure(reopened.error().text()));
    auto forgetting = forget_missing(**reopened);
    auto dropped = co_await std::move(forgetting);
    if (!dropped) co_return std::unexpected(std::move(dropped.error()));
    forgotten = *dropped;
  }
  co_return json::Value(json::Value::Object{{"root", json::Value(moved->root)}, {"forgotten", json::Value(forgotten)}});
}

}  // namespace norvane::daemon::requests
