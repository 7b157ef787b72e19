/*
 * Recomputes a workspace's states, puts file attributes in line with them and announces the
 * difference from the last announced snapshot. A refresh runs under the workspace's refresh lock:
 * server list if asked for, states, attributes, status, then comparison and listener. An error in
 * an earlier step skips the later work but is still recorded in the status. The kept snapshot is
 * replaced only after success, so changes found by a failed refresh are announced by the next good
 * one.
 */
#include <algorithm>
#include <exception>

#include "daemon/server/open.h"
#include "daemon/watch/watch.h"
#include "store/trust.h"
#include "workspace/workspace.h"

namespace norvane::daemon::watch {

StatesSnapshot StatesSnapshot::from_result(const workspace::StatesSnapshot& result) {
  StatesSnapshot s;
  const scan::ScanResult* scan = result.scan.get();
  for (const auto& [path, state] : result.comparison.states) {
    Entry e{state, std::nullopt};
    // Without a scan the entries have no size or time, and `names` stays empty.
    if (scan)
      if (auto f = scan->files.find(path); f != scan->files.end())
        e.file = std::make_pair(f->second.size, f->second.mtime_ns);
    s.states.emplace(path, std::move(e));
  }
  if (scan) {
    for (const auto& [path, file] : scan->ignored_files) s.names.insert(path);
    s.names.insert(scan->folders.begin(), scan->folders.end());
    s.names.insert(scan->ignored_folders.begin(), scan->ignored_folders.end());
  }
  return s;
}

// Entries compare state, size and time together, so a file edited again from 10 to 12 bytes is
// listed even when its state stays the same.
std::vector<std::string> StatesSnapshot::changed_paths(const StatesSnapshot& before, const StatesSnapshot& now) {
  std::vector<std::string> out;
  for (const auto& [path, entry] : before.states) {
    auto it = now.states.find(path);
    if (it == now.states.end() || !(it->second == entry)) out.push_back(path);
  }
  for (const auto& [path, entry] : now.states)
    if (!before.states.contains(path)) out.push_back(path);
  // Gives the names found in only one snapshot. It needs both ranges sorted alike, which the sets
  // provide.
  std::set_symmetric_difference(before.names.begin(), before.names.end(), now.names.begin(), now.names.end(),
                                std::back_inserter(out));
  // A path can be listed twice: a file that stops being ignored leaves `names` and enters
  // `states`. Sorting comes first because unique only drops neighbours.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

namespace {

// The text of what went wrong in a worker, for the status.
std::string worker_failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string("the file attribute update stopped: ") + e.what();
  } catch (...) {
    return "the file attribute update stopped";
  }
}

}  // namespace

async::Task<RefreshOutcome> refresh(std::shared_ptr<OpenWorkspace> workspace, std::optional<PathSet> paths,
                                    bool with_server) {
  // Held until the coroutine ends, so the snapshots are replaced and the listener is called in the
  // order of the refreshes.
  auto refreshing = co_await workspace->refresh_lock.lock();
  auto& ws = *workspace->state;
  std::optional<std::string> error;
  std::vector<std::string> inconsistent;

  if (with_server) {
    auto fetched = co_await ws.server_view->server_tree();
    if (!fetched) error = fetched.error().text();
  }
  if (!error) {
    auto local = co_await workspace::lock_state(ws);
    std::optional<scan::PathSet> scope;
    if (paths) scope.emplace(paths->begin(), paths->end());
    auto result = co_await workspace::refresh_states(ws, *local, std::move(scope));
    if (!result) {
      error = result.error().text();
    } else {
      const auto& snapshot = **result;
      const bool allow = store::load_settings(ws.store->config_dir());
      // Static, so the reference handed to the plan needs no copy and outlives the call when there
      // is no scan.
      static const scan::LocalFiles no_files;
      auto plan = workspace::read_only_plan(snapshot.comparison.states, snapshot.scan ? snapshot.scan->files : no_files,
                                            *snapshot.local.base, allow);
      workspace::drop_changes_ahead_of_view(plan, *snapshot.server_files, *snapshot.local.base);
      std::exception_ptr failed;
      try {
        co_await async::run_blocking(
            [&] { workspace::apply_read_only_plan(ws.root, plan.make_writable, plan.make_read_only); });
      } catch (...) {
        // Kept as an error text, so that a failed attribute update ends in the status and
        // RefreshFailed like the other errors.
        failed = std::current_exception();
      }
      if (failed) error = worker_failure(failed);
      inconsistent = plan.unchecked_edits;
    }
  }

  {
    std::lock_guard lock(workspace->status_m);
    if (error) {
      // The inconsistent paths and `refreshed_at` keep the values of the last good refresh.
      workspace->status.last_error = *error;
    } else {
      workspace->status.inconsistent = std::move(inconsistent);
      workspace->status.last_error.reset();
      workspace->status.refreshed_at = async::clock().now();
    }
  }
  if (error) co_return RefreshFailed{};

  StatesSnapshot now;
  if (auto latest = ws.last_refresh()) now = StatesSnapshot::from_result(*latest);
  std::optional<std::vector<std::string>> changed;
  {
    std::lock_guard lock(workspace->last_states_m);
    // Compared before `now` is moved away. Without an earlier snapshot `changed` stays empty,
    // which the listener gets as nullopt; an empty list means nothing changed and the listener
    // isn't called.
    if (workspace->last_states) changed = StatesSnapshot::changed_paths(*workspace->last_states, now);
    workspace->last_states = std::move(now);
  }
  if (!changed)
    (*workspace->listener)(std::nullopt);
  else if (!changed->empty())
    (*workspace->listener)(*changed);
  co_return Refreshed{std::move(changed)};
}

}  // namespace norvane::daemon::watch
