// Pull.

#include "ops/pull.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "platform/beneath.h"
#include "platform/folders.h"
#include "platform/memory.h"
#include "transfer/files.h"
#include "workspace/workspace.h"

namespace norvane::ops::pull {

namespace {

std::function<void()>& pull_disk_steps_observer() {
  static std::function<void()> observer;
  return observer;
}

// Files here with changes of their own where a download goes (the server turned a file into a folder,
// or a folder into a file): the download can't be placed while they stay, so they are overwritten like
// an edited download, only with force. One held in a check-out here, or added or moved here, stays; so
// does a folder that holds anything else (an ignored file, say), and the unchanged files the server
// deleted beside them then go with them.
struct InTheWay {
  std::set<std::string, std::less<>> edited, unchanged;
};

InTheWay changed_files_in_the_way(const StatesSnapshot& snap, const std::vector<std::string>& to_pull,
                                  const std::set<std::string, std::less<>>& removable) {
  const local_db::Changelist& changelist = snap.local.changelist;
  const auto overwritable = [&](std::string_view path) {
    if (removable.contains(path) || !snap.scan->files.contains(path) || !has_local_edits(snap, path)) return false;
    const FileState* state = state_of(snap, path);
    if (state && std::holds_alternative<workspace::CheckedOutByMe>(*state)) return false;
    return !changelist.add.contains(path) && !changelist.moves.contains(path);
  };
  InTheWay out;
  for (const auto& path : to_pull) {
    each_folder_above(path, [&](std::string_view folder) {
      if (overwritable(folder)) out.edited.emplace(folder);
    });
    const std::string prefix = path + "/";
    const auto within = [&](std::string_view p) { return p.starts_with(prefix); };
    bool clears = true;
    std::vector<std::string> edited, unchanged;
    for (auto it = snap.scan->files.lower_bound(prefix); clears && it != snap.scan->files.end(); ++it) {
      const auto& [file, info] = *it;
      if (!within(file)) break;
      if (removable.contains(file)) {
        unchanged.emplace_back(file);
      } else if (overwritable(file)) {
        edited.emplace_back(file);
      } else {
        clears = false;
      }
    }
    if (auto it = snap.scan->ignored_files.lower_bound(prefix);
        it != snap.scan->ignored_files.end() && within(it->first))
      clears = false;
    if (auto it = snap.scan->ignored_folders.lower_bound(prefix); it != snap.scan->ignored_folders.end() && within(*it))
      clears = false;
    if (!clears || edited.empty()) continue;
    out.edited.insert(edited.begin(), edited.end());
    out.unchanged.insert(unchanged.begin(), unchanged.end());
  }
  return out;
}

}  // namespace

void set_before_disk_steps_observer(std::function<void()> observer) {
  pull_disk_steps_observer() = std::move(observer);
}

async::Task<OpResult<PullResult>> pull(WorkspaceState& ws, std::vector<std::string> paths, bool force) {
  auto locked_states = co_await lock_current_states(ws);
  if (!locked_states) co_return std::unexpected(std::move(locked_states.error()));
  workspace::StateGuard& guard = locked_states->guard;
  // Base and changelist are read from the snapshot, which this operation holds to its end: the save
  // replaces the guard's.
  const StatesSnapshot& snap = *locked_states->snapshot;
  const local_db::ServerFiles& server = *snap.server_files;
  const local_db::Changelist& changelist = snap.local.changelist;

  std::set<std::string, std::less<>> move_sources;
  for (const auto& [to, move] : changelist.moves) move_sources.insert(move.from);

  // Copy on write: the snapshot shares the base it was made with.
  auto base = std::make_shared<local_db::BaseMap>(*snap.local.base);
  PullResult result;
  std::vector<std::string> to_pull;
  for (const auto& [path, file] : server) {
    if (!path_selected(path, paths)) continue;
    if (changelist.del.contains(path) || move_sources.contains(path)) continue;
    auto local = snap.scan->files.find(path);
    const bool on_disk = local != snap.scan->files.end();
    auto entry = base->find(path);
    const bool base_is_server = entry != base->end() && entry->second.hash == file.hash;
    const FileState* state = state_of(snap, path);
    if (on_disk && state && std::holds_alternative<workspace::CheckedOutByMe>(*state)) {
      if (base_is_server) {
        ++result.up_to_date;
      } else {
        result.skipped_checked_out.push_back(path);
      }
      continue;
    }
    if (on_disk && local->second.hash) {
      const bool same = *local->second.hash == file.hash;
      if (base_is_server && (!force || same)) {
        ++result.up_to_date;
        continue;
      }
      if (same) {
        (*base)[path] = local_db::BaseEntry{file.revision, file.hash};
        ++result.up_to_date;
        continue;
      }
    }
    to_pull.push_back(path);
  }

  std::vector<std::string> deleted, removable;
  for (const auto& [path, entry] : *snap.local.base) {
    if (!path_selected(path, paths) || server.contains(path) || changelist.moves.contains(path)) continue;
    deleted.push_back(path);
    auto hash = local_hash(snap, path);
    if (hash && *hash == entry.hash) removable.push_back(path);
  }

  const std::set<std::string, std::less<>> removable_set(removable.begin(), removable.end());
  const InTheWay in_the_way = changed_files_in_the_way(snap, to_pull, removable_set);
  const std::set<std::string, std::less<>>& edited_in_the_way = in_the_way.edited;

  if (!force) {
    std::vector<std::string> edited;
    for (const auto& path : to_pull) {
      if (has_local_edits(snap, path)) edited.push_back(path);
    }
    edited.insert(edited.end(), edited_in_the_way.begin(), edited_in_the_way.end());
    std::sort(edited.begin(), edited.end());
    if (!edited.empty()) {
      co_return std::unexpected(OpError::needs_force(
          fmt::format("Pulling would overwrite your changes to {}; pass -f to overwrite them.", join_paths(edited))));
    }
  }

  auto session = co_await server_session(ws);
  if (!session) co_return std::unexpected(std::move(session.error()));
  const bool writable = allow_unchecked_edits(ws);
  if (pull_disk_steps_observer()) pull_disk_steps_observer()();

  // Disk work beneath the root, following no link: the files the server deleted that hold nothing of
  // their own here. Those in the way of a download go before the downloads, the others after them. A
  // file that couldn't be deleted keeps its base entry, so the next pull deletes it again.
  std::set<std::string, std::less<>> first_set = in_the_way.edited;
  first_set.insert(in_the_way.unchanged.begin(), in_the_way.unchanged.end());
  for (auto& path : deletes_in_the_way(snap, to_pull, removable_set)) first_set.insert(std::move(path));
  const std::vector<std::string> first(first_set.begin(), first_set.end());
  Removal removal;
  // The sign-in took its time: a file the user saved over meanwhile holds work of its own now, and stays
  // without a base, as one edited before the pull; the download it stands in the way of fails.
  if (!first.empty()) removal = co_await remove_files_as_seen(ws, snap, first);

  std::vector<FetchItem> items;
  items.reserve(to_pull.size());
  // Each with what the scan saw there: a file the user saves over, or makes, while its download runs
  // is kept.
  for (auto& path : to_pull) {
    auto seen = seen_on_disk(snap, path);
    items.push_back({path, std::move(path), seen});
  }
  FetchOutcome outcome = co_await fetch_into_workspace(ws.root, std::move(items), *session, server, writable);

  std::vector<scan::KnownHash> written;
  written.reserve(outcome.fetched.size());
  for (const auto& [path, fetched] : outcome.fetched) written.push_back({path, fetched.hash, fetched.placed});
  co_await record_file_hashes(ws, std::move(written));

  std::vector<std::string> checked_out;
  for (const auto& [path, fetched] : outcome.fetched) {
    result.pulled.push_back(path);
    const FileState* state = state_of(snap, path);
    if (state && std::holds_alternative<workspace::CheckedOutByMe>(*state)) checked_out.push_back(path);
    (*base)[path] = local_db::BaseEntry{fetched.revision, fetched.hash};
  }
  workspace::note_touched_paths(ws, deleted);

  // Then left-over partial files, the check-outs' write bit, and the rest of the deletes.
  std::vector<std::string> rest;
  for (const auto& path : deleted)
    if (removable_set.contains(path) && !first_set.contains(path)) rest.push_back(path);
  // A download that failed keeps its partial file for the next pull to go on from.
  std::set<std::string, std::less<>> kept_partials;
  for (const auto& [path, reason] : outcome.failed) {
    if (auto it = server.find(path); it != server.end())
      kept_partials.insert(transfer::part_path(path, it->second.hash));
  }
  co_await async::run_blocking([&] {
    auto root = platform::open_root(ws.root);
    if (!root) return;
    for (const auto& partial : snap.scan->partial_downloads) {
      if (!server.contains(partial) && !kept_partials.contains(partial) && check_workspace_path(ws.root, partial)) {
        (void)remove_file_retrying(root->get(), partial);
      }
    }
    for (const auto& path : checked_out) (void)workspace::retry_file_op(root->get(), path, false);
  });
  // The downloads took their time: a file the user saved over meanwhile holds work of its own now, and
  // stays without a base, as one edited before the pull.
  Removal after;
  if (!rest.empty()) after = co_await remove_files_as_seen(ws, snap, rest);
  removal.gone.insert(removal.gone.end(), after.gone.begin(), after.gone.end());
  removal.failed.merge(after.failed);
  for (const auto& path : deleted) {
    if (!removal.failed.contains(path)) base->erase(path);
  }
  // A file that made way for a download is no longer here, named in the pull or not.
  for (const auto& path : edited_in_the_way) {
    if (!removal.failed.contains(path) && !server.contains(path)) base->erase(path);
  }
  result.pulled.insert(result.pulled.end(), removal.gone.begin(), removal.gone.end());
  std::sort(result.pulled.begin(), result.pulled.end());

  workspace::LocalState next{std::move(base), changelist};
  if (auto saved = co_await save_state(ws, guard, std::move(next)); !saved) {
    co_return std::unexpected(std::move(saved.error()));
  }
  if (!outcome.fetched.empty() || !deleted.empty() || !edited_in_the_way.empty()) {
    std::vector<std::string> changed(deleted.begin(), deleted.end());
    changed.insert(changed.end(), edited_in_the_way.begin(), edited_in_the_way.end());
    for (const auto& [path, fetched] : outcome.fetched) changed.push_back(path);
    // The fetched versions are in the saved base now: their lists go before the refresh builds the
    // workspace's new scan and comparison beside them.
    outcome.fetched = {};
    to_pull = {};
    // The pull's records are free now, spread among the allocator's pools: given back, they are not
    // kept beside what the refresh takes.
    platform::memory_freed();
    co_await publish_states(ws, guard, std::move(changed));
  }

  std::vector<std::string> failures;
  auto describe = [&](std::string_view verb, const auto& failed) {
    if (failed.empty()) return;
    std::vector<std::string> paths;
    for (const auto& [path, reason] : failed) paths.push_back(path);
    failures.push_back(fmt::format("{} {} ({})", verb, join_paths(paths), failed.begin()->second));
  };
  describe("Couldn't download", outcome.failed);
  describe(failures.empty() ? "Couldn't delete" : "couldn't delete", removal.failed);
  if (!failures.empty()) {
    co_return std::unexpected(
        OpError::message(fmt::format("{}; run 'norvane pull' to try again.", fmt::join(failures, "; "))));
  }
  co_return result;
}

}  // namespace norvane::ops::pull
