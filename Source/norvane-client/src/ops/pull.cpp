// Pull.

#include "ops/pull.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "platform/beneath.h"
#include "workspace/workspace.h"

namespace norvane::ops::pull {

async::Task<OpResult<PullResult>> pull(WorkspaceState& ws, std::vector<std::string> paths, bool force) {
  auto locked_states = co_await lock_current_states(ws);
  if (!locked_states) co_return std::unexpected(std::move(locked_states.error()));
  workspace::StateGuard& guard = locked_states->guard;
  const StatesSnapshot& snap = *locked_states->snapshot;
  const local_db::ServerFiles& server = *snap.server_files;
  const local_db::Changelist& changelist = guard->changelist;

  std::set<std::string, std::less<>> move_sources;
  for (const auto& [to, move] : changelist.moves) move_sources.insert(move.from);

  // Copy on write: the snapshot shares the base it was made with.
  auto base = std::make_shared<local_db::BaseMap>(*guard->base);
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
  for (const auto& [path, entry] : *guard->base) {
    if (!path_selected(path, paths) || server.contains(path) || changelist.moves.contains(path)) continue;
    deleted.push_back(path);
    auto hash = local_hash(snap, path);
    if (hash && *hash == entry.hash) removable.push_back(path);
  }

  if (!force) {
    std::vector<std::string> edited;
    for (const auto& path : to_pull) {
      if (has_local_edits(snap, path)) edited.push_back(path);
    }
    if (!edited.empty()) {
      co_return std::unexpected(OpError::needs_force(
          fmt::format("Pulling would overwrite your changes to {}; pass -f to overwrite them.", join_paths(edited))));
    }
  }

  auto session = co_await server_session(ws);
  if (!session) co_return std::unexpected(std::move(session.error()));
  const bool writable = allow_unchecked_edits(ws);

  std::vector<FetchItem> items;
  items.reserve(to_pull.size());
  for (const auto& path : to_pull) items.push_back({path, path});
  FetchOutcome outcome = co_await fetch_into_workspace(ws.root, std::move(items), *session, server, writable);

  std::vector<std::pair<std::string, std::string>> written;
  for (const auto& [path, fetched] : outcome.fetched) written.emplace_back(path, fetched.hash);
  co_await record_file_hashes(ws, written);

  std::vector<std::string> checked_out;
  for (const auto& [path, fetched] : outcome.fetched) {
    result.pulled.push_back(path);
    const FileState* state = state_of(snap, path);
    if (state && std::holds_alternative<workspace::CheckedOutByMe>(*state)) checked_out.push_back(path);
    (*base)[path] = local_db::BaseEntry{fetched.revision, fetched.hash};
  }
  workspace::note_touched_paths(ws, deleted);

  // Disk work beneath the root, following no link: left-over partial files, the check-outs' write
  // bit, and the files the server deleted that hold nothing of their own here.
  const std::set<std::string, std::less<>> removable_set(removable.begin(), removable.end());
  std::vector<std::string> removed = co_await async::run_blocking([&] {
    std::vector<std::string> gone;
    auto root = platform::open_root(ws.root);
    if (!root) return gone;
    for (const auto& partial : snap.scan->partial_downloads) {
      if (!server.contains(partial) && check_workspace_path(ws.root, partial)) {
        (void)remove_file_retrying(root->get(), partial);
      }
    }
    for (const auto& path : checked_out) (void)workspace::retry_file_op(root->get(), path, false);
    for (const auto& path : deleted) {
      if (!removable_set.contains(path) || !check_workspace_path(ws.root, path)) continue;
      if (remove_file_retrying(root->get(), path)) continue;
      remove_empty_folders(root->get(), platform::split_parent(path).first);
      gone.push_back(path);
    }
    return gone;
  });
  for (const auto& path : deleted) base->erase(path);
  result.pulled.insert(result.pulled.end(), removed.begin(), removed.end());
  std::sort(result.pulled.begin(), result.pulled.end());

  workspace::LocalState next{std::move(base), guard->changelist};
  if (auto saved = co_await save_state(ws, guard, std::move(next)); !saved) {
    co_return std::unexpected(std::move(saved.error()));
  }

  if (!outcome.failed.empty()) {
    std::vector<std::string> failed;
    for (const auto& [path, reason] : outcome.failed) failed.push_back(path);
    co_return std::unexpected(
        OpError::message(fmt::format("Couldn't download {} ({}); run 'norvane pull' to try again.", join_paths(failed),
                                     outcome.failed.begin()->second)));
  }
  co_return result;
}

}  // namespace norvane::ops::pull
