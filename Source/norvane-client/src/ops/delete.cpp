// Delete: the named paths sorted by what they stand for, then the disk first and the changelist last.
#include "ops/delete.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "platform/beneath.h"
#include "platform/fdio.h"
#include "platform/folders.h"
#include "workspace/workspace.h"

namespace norvane::ops::delete_ {

namespace {

void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// The keys of `map` that lie below the folder `path`.
template <class Map, class F>
void each_below(const Map& map, const std::string& path, F&& f) {
  std::string prefix = path + "/";
  for (auto it = map.lower_bound(prefix); it != map.end() && it->first.starts_with(prefix); ++it) f(it->first);
}

// Whether a sorted map or set of paths holds one below the folder `path`.
template <class Sorted>
bool holds_below(const Sorted& sorted, const std::string& path) {
  const std::string prefix = path + "/";
  auto it = sorted.lower_bound(prefix);
  if (it == sorted.end()) return false;
  if constexpr (requires { it->first; })
    return it->first.starts_with(prefix);
  else
    return it->starts_with(prefix);
}

std::string never_submitted(const std::string& path) {
  return fmt::format(
      "{} was never submitted, so there's nothing to delete on the server; delete it as you would any other file.",
      path);
}

// The lock text that refuses the delete of `path`. The old place of a moved file shows as moved away
// whoever holds it there, so the server's locks are read for it too: the server refuses to delete a
// file someone else holds.
std::optional<std::string> delete_lock_text(const StatesSnapshot& s, const WorkspaceState& ws,
                                            const std::string& path) {
  if (auto lock = describe_lock(state_of(s, path))) return lock;
  auto it = s.locks.find(path);
  if (it == s.locks.end()) return std::nullopt;
  const auto& lock = it->second;
  if (!workspace::is_users(lock.holder, ws.handle)) return "checked out by " + lock.holder;
  if (lock.device != ws.device_id) return "checked out by you on " + lock.device_name;
  return std::nullopt;
}

}  // namespace

std::expected<Targets, std::string> classify(const std::vector<std::string>& named, const local_db::ServerFiles& server,
                                             const scan::LocalFiles& local, const local_db::Changelist& changelist,
                                             const IgnoredFiles& ignored_files, const scan::PathSet& ignored_folders) {
  Targets t;
  auto sources = changelist.moved_paths();
  for (const auto& path : named) {
    if (auto m = sources.find(path); m != sources.end()) {
      t.files.push_back(path);
      t.move_targets.emplace_back(m->second);
      continue;
    }
    if (server.contains(path)) {
      t.files.push_back(path);
      continue;
    }
    std::vector<std::string> below;
    each_below(server, path, [&](const std::string& p) {
      if (!sources.contains(p)) below.push_back(p);
    });
    if (!below.empty()) {
      t.server_folders.push_back(path);
      t.files.insert(t.files.end(), below.begin(), below.end());
      continue;
    }
    if (auto m = changelist.moves.find(path); m != changelist.moves.end()) {
      t.files.push_back(m->second.from);
      t.move_targets.push_back(path);
      continue;
    }
    if (local.contains(path) || ignored_files.contains(path)) return std::unexpected(never_submitted(path));
    if (holds_below(local, path)) {
      t.local_folders.push_back(path);
      continue;
    }
    // An ignored folder is left as it is, like an ignored file.
    if (ignored_folders.contains(path) || holds_below(ignored_files, path) || holds_below(ignored_folders, path))
      return std::unexpected(never_submitted(path));
    return std::unexpected(fmt::format("There's no {} in this project, on the server or on disk.", path));
  }
  for (auto* v : {&t.files, &t.server_folders, &t.local_folders, &t.move_targets}) sort_unique(*v);
  return t;
}

async::Task<OpResult<FileCounts>> delete_paths(WorkspaceState& ws, std::vector<std::string> paths) {
  if (paths.empty()) co_return std::unexpected(OpError::message("Name the files or folders to delete."));
  auto locked_states = co_await lock_current_states(ws);
  if (!locked_states) co_return std::unexpected(std::move(locked_states.error()));
  workspace::StateGuard& guard = locked_states->guard;
  const StatesSnapshot& s = *locked_states->snapshot;
  const auto& cl = s.local.changelist;

  auto targets = classify(paths, *s.server_files, s.scan->files, cl, s.scan->ignored_files, s.scan->ignored_folders);
  if (!targets) co_return std::unexpected(OpError::message(std::move(targets.error())));
  for (const auto& path : targets->files) {
    if (auto lock = delete_lock_text(s, ws, path))
      co_return std::unexpected(OpError::message(fmt::format("Can't delete {}, as it's {}.", path, *lock)));
  }
  // A folder only here that holds moved files deletes their old places on the server too.
  for (const auto& folder : targets->local_folders) {
    const std::string prefix = folder + "/";
    for (auto it = cl.moves.lower_bound(prefix); it != cl.moves.end() && it->first.starts_with(prefix); ++it) {
      if (auto lock = delete_lock_text(s, ws, it->second.from)) {
        co_return std::unexpected(
            OpError::message(fmt::format("Can't delete {}, as it's {}.", it->second.from, *lock)));
      }
    }
  }

  std::set<std::string_view> moved_sources;
  for (const auto& target : targets->move_targets)
    if (auto m = cl.moves.find(target); m != cl.moves.end()) moved_sources.insert(m->second.from);
  std::vector<std::string> remove = targets->move_targets;
  for (const auto& path : targets->files)
    if (!moved_sources.contains(path)) remove.push_back(path);
  workspace::note_touched_paths(ws, remove);
  workspace::note_touched_paths(ws, targets->local_folders);

  std::vector<std::string> failures = co_await async::run_blocking([&] {
    std::vector<std::string> failed;
    auto root = platform::open_root(ws.root);
    if (!root) {
      failed.push_back(fmt::format("{} ({})", ws.root, platform::error_text(root.error())));
      return failed;
    }
    for (const auto& path : remove) {
      if (auto e = remove_file_retrying(root->get(), path))
        failed.push_back(fmt::format("{} ({})", path, platform::error_text(e)));
    }
    for (const auto& folder : targets->local_folders) {
      auto [parent, name] = platform::split_parent(folder);
      auto dir = platform::open_folder_beneath(root->get(), parent, false);
      std::error_code e = dir ? platform::remove_tree_at(dir->get(), std::string(name)) : dir.error();
      if (e && e != std::errc::no_such_file_or_directory)
        failed.push_back(fmt::format("{} ({})", folder, platform::error_text(e)));
    }
    for (const auto& path : remove) {
      auto [parent, name] = platform::split_parent(path);
      if (!parent.empty()) remove_empty_folders(root->get(), parent);
    }
    return failed;
  });
  if (!failures.empty())
    co_return std::unexpected(OpError::message(fmt::format("Couldn't delete {}.", fmt::join(failures, ", "))));

  workspace::LocalState next = *guard;
  auto& changes = next.changelist;
  for (const auto& target : targets->move_targets) changes.moves.erase(target);
  // A path marked to delete that is the server's is no longer a moved file's old place: a new file added
  // there would be an add of a path the server has, which no submit takes. The file stays, as an edit.
  for (const auto& path : targets->files) {
    changes.del.insert(path);
    if (s.server_files->contains(path)) changes.add.erase(path);
  }
  for (const auto& folder : targets->server_folders) changes.del_folders.insert(folder);
  for (const auto& folder : targets->local_folders) {
    std::string prefix = folder + "/";
    std::erase_if(changes.add, [&](const std::string& p) { return p.starts_with(prefix); });
    for (auto it = changes.moves.begin(); it != changes.moves.end();) {
      if (it->first.starts_with(prefix)) {
        if (s.server_files->contains(it->second.from)) changes.add.erase(it->second.from);
        changes.del.insert(it->second.from);
        it = changes.moves.erase(it);
      } else {
        ++it;
      }
    }
  }
  auto saving = save_state(ws, guard, std::move(next));
  if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(std::move(saved.error()));
  co_await publish_states(ws, guard, targets->files);

  FileCounts counts{targets->files, targets->server_folders};
  counts.folders.insert(counts.folders.end(), targets->local_folders.begin(), targets->local_folders.end());
  co_return counts;
}

}  // namespace norvane::ops::delete_
