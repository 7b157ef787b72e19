// The file operations' shared layer.

#include "ops/ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "names.h"
#include "platform/beneath.h"
#include "platform/fdio.h"
#include "platform/folders.h"
#include "scan/scan.h"
#include "store/trust.h"
#include "transfer/files.h"
#include "transfer/pull.h"
#include "workspace/server_view.h"
#include "workspace/workspace.h"

namespace norvane::ops {
namespace {

// The known content ids recorded and saved together.
constexpr std::size_t kHashesSavedTogether = 10000;

// A parent that is now a file (not_a_directory) counts as gone too: with a.png replaced by a file
// named a, a/b.png can't exist, so a delete of it has nothing left to do.
bool is_gone(const std::error_code& e) {
  return e == std::errc::no_such_file_or_directory || e == std::errc::not_a_directory;
}

}  // namespace

// Io, Message and NeedsForce hold a ready sentence; the other alternatives build theirs in their
// own text(). An alternative added without either doesn't compile here.
std::string OpError::text() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Io> || std::is_same_v<E, Message> || std::is_same_v<E, NeedsForce>) {
          return e.text;
        } else {
          return e.text();
        }
      },
      v);
}

// Two alternatives need converting; the others are moved over as they are, so OpError must be
// constructible from each of them.
OpError OpError::from(workspace::WorkspaceError error) {
  return std::visit(
      [](auto&& e) -> OpError {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, workspace::WorkspaceError::Message>) {
          return OpError::message(std::move(e.text));
        } else if constexpr (std::is_same_v<E, transfer::Error>) {
          // Just the sentence is carried over, so a caller can't tell from the result which
          // transfer error it was.
          return OpError{transfer::TransferError::failed(e.text())};
        } else {
          return OpError{std::move(e)};
        }
      },
      std::move(error.v));
}

// ---- sentences ----

std::optional<std::string> describe_lock(const FileState* state) {
  // Null is what state_of gives for a path without a state, so its result can be passed straight
  // in. The phrases are fragments that fit after "it's", as in "it's checked out by @lumo" for the
  // holder @lumo.
  if (!state) return std::nullopt;
  if (const auto* other = std::get_if<workspace::LockedByOther>(state)) return "checked out by " + other->holder;
  if (const auto* mine = std::get_if<workspace::LockedByMeElsewhere>(state)) {
    return "checked out by you on " + mine->device_name;
  }
  return std::nullopt;
}

// ---- the snapshot ----

const FileState* state_of(const StatesSnapshot& snapshot, std::string_view path) {
  // The pointer leads into the snapshot's own map, so it is good just as long as the caller keeps
  // the snapshot.
  auto it = snapshot.comparison.states.find(path);
  return it == snapshot.comparison.states.end() ? nullptr : &it->second;
}

// False also when the snapshot has no scan, so it means "not known to be there". Ignored files are
// kept in a separate list and don't count here.
bool has_local_file(const StatesSnapshot& snapshot, std::string_view path) {
  return snapshot.scan && snapshot.scan->files.contains(path);
}

// An empty SeenTarget stands both for a file the scan didn't list and for a snapshot without a
// scan. Otherwise it holds the size and time that a later look at the disk is compared with.
transfer::SeenTarget seen_on_disk(const StatesSnapshot& snapshot, std::string_view path) {
  if (!snapshot.scan) return {};
  auto it = snapshot.scan->files.find(path);
  if (it == snapshot.scan->files.end()) return {};
  return {true, it->second.size, it->second.mtime_ns};
}

// Asks the disk anew whether the path holds something other than what the scan saw, so that a
// delete decided from the snapshot doesn't take a file saved since. Folders give false.
bool saved_since_seen(int root, const StatesSnapshot& snapshot, std::string_view path) {
  auto now = platform::look_beneath(root, path);
  // A failed look, as when nothing is there any more, is no sign of a save; the removal that
  // follows deals with the path itself.
  if (!now) return false;
  // A link is never what a scan saw there (scans pass links over): it is the user's, as a new file is.
  if (now->kind == platform::EntryKind::Link) return true;
  return now->kind == platform::EntryKind::File && !transfer::is_seen_file(*now, seen_on_disk(snapshot, path));
}

// Empty has two meanings, no such file or no known hash. has_local_edits asks has_local_file
// first, so that there it can only mean the second.
std::optional<std::string> local_hash(const StatesSnapshot& snapshot, std::string_view path) {
  if (!snapshot.scan) return std::nullopt;
  auto it = snapshot.scan->files.find(path);
  if (it == snapshot.scan->files.end()) return std::nullopt;
  return it->second.hash;
}

// Compares the file's hash with the server's and then with the base's. With base h1 and server h2,
// a file at h1 or h2 has no edits and one at h3 has.
bool has_local_edits(const StatesSnapshot& snapshot, std::string_view path) {
  if (!has_local_file(snapshot, path)) return false;
  auto hash = local_hash(snapshot, path);
  // Content that isn't known counts as edited, so a caller doesn't replace or drop what may be the
  // user's work.
  if (!hash) return true;
  // The server's version is asked first: a file that already equals it holds nothing the server
  // lacks, even where the base is older or has no entry.
  if (snapshot.server_files) {
    auto server = snapshot.server_files->find(path);
    if (server != snapshot.server_files->end() && server->second.hash == *hash) return false;
  }
  auto base = snapshot.local.base->find(path);
  // Without a base entry there is no earlier version to measure against, so the content counts as
  // the user's own.
  if (base == snapshot.local.base->end()) return true;
  return base->second.hash != *hash;
}

// ---- disk steps ----

std::optional<std::filesystem::path> check_workspace_path(const std::filesystem::path& root, std::string_view path) {
  // The check has to come before the join: joining an absolute path with operator/ would drop the
  // root and give a path outside the workspace.
  if (!protocol::names::is_valid_path(path)) return std::nullopt;
  return root / std::filesystem::path(std::string(path));
}

// Tries a plain delete first and makes the file writable just when that fails. A file that is
// already gone is a success, so running a delete again does no harm.
std::error_code remove_file_retrying(int root, std::string_view path, const platform::InUseRetry& retry) {
  auto [parent, name] = platform::split_parent(path);
  auto folder = platform::open_folder_beneath(root, parent, false);
  // With no parent folder there is no file either; another error, such as missing permission, is
  // passed on.
  if (!folder) return is_gone(folder.error()) ? std::error_code() : folder.error();
  const std::error_code first = platform::remove_file_in(folder->get(), name);
  if (!first || is_gone(first)) return {};
  // If the path can't be looked at any more there is nothing to make writable, and the first error
  // is the one that tells what went wrong.
  if (!platform::look_beneath(root, path)) return first;
  // The false clears the read-only state, under the caller's retry rule, before the second and
  // last try.
  if (auto error = workspace::retry_file_op(root, std::string(path), false, retry)) return error;
  return platform::remove_file_in(folder->get(), name);
}

// Climbs from the given folder towards the root: after Art/Sub it tries Art, then stops at the
// empty path, so the root itself is not removed.
void remove_empty_folders(int root, std::string_view folder) {
  while (!folder.empty()) {
    auto [parent, name] = platform::split_parent(folder);
    auto parent_fd = platform::open_folder_beneath(root, parent, false);
    // The first folder that can't be removed ends the climb. If it still holds something, the
    // folders above it aren't empty either.
    if (!parent_fd || platform::remove_empty_folder_in(parent_fd->get(), name)) return;
    folder = parent;
  }
}

// Picks the removable files that must go before the downloads can be placed, in two cases. To pull
// a/b.png, a removable file named a must go; to pull a file named a, the removable files in the
// folder a must go, provided they are all it holds. The result is sorted and without duplicates.
std::vector<std::string> deletes_in_the_way(const StatesSnapshot& snap, const std::vector<std::string>& to_pull,
                                            const std::set<std::string, std::less<>>& removable) {
  std::set<std::string, std::less<>> out;
  if (removable.empty()) return {};
  // This set and the two folder sets below hold views into the caller's strings and the snapshot.
  // The loops must go on taking their paths by reference, or the views would outlive the strings.
  const std::set<std::string_view, std::less<>> pulled_files(to_pull.begin(), to_pull.end());
  std::set<std::string_view, std::less<>> folders;  // downloads' targets that are folders holding removable files
  for (const auto& path : to_pull) {
    each_folder_above(path, [&](std::string_view folder) {
      if (auto it = removable.find(folder); it != removable.end()) out.insert(*it);
    });
  }
  for (const auto& path : removable) {
    each_folder_above(path, [&](std::string_view folder) {
      if (pulled_files.contains(folder)) folders.insert(folder);
    });
  }
  if (folders.empty()) return {out.begin(), out.end()};
  // A folder that holds anything this pull doesn't delete stays where it is.
  std::set<std::string_view, std::less<>> kept;
  // Marks the download targets above a path that stays. With a to pull, a/x removable and a/y on
  // disk as well, a is kept and a/x is not returned, since deleting it would still not free the
  // name.
  const auto keep_folders_above = [&](std::string_view path) {
    each_folder_above(path, [&](std::string_view folder) {
      if (folders.contains(folder)) kept.insert(folder);
    });
  };
  // A scan is needed from here on. A removable set from unchanged_server_deletes ensures it:
  // without a scan that set is empty, and the early return above is taken.
  for (const auto& [path, file] : snap.scan->files)
    if (!removable.contains(path)) keep_folders_above(path);
  // Ignored files are left alone by the pull, so they hold their folders in place just as tracked
  // ones do.
  for (const auto& [path, file] : snap.scan->ignored_files) keep_folders_above(path);
  for (const auto& path : snap.scan->ignored_folders) {
    keep_folders_above(path);
    // An ignored folder can itself be a download's target, which the walk over the folders above
    // it doesn't cover.
    if (folders.contains(path)) kept.insert(path);
  }
  for (const auto& path : removable) {
    bool in_the_way = false;
    each_folder_above(path, [&](std::string_view folder) {
      if (folders.contains(folder) && !kept.contains(folder)) in_the_way = true;
    });
    if (in_the_way) out.insert(path);
  }
  return {out.begin(), out.end()};
}

// Finds the files the server has deleted that can go here too: in the base, no longer on the
// server, without a pending mark, and still with the base's content. With base h1, a file at h1 is
// taken and one at h2 stays.
std::set<std::string, std::less<>> unchanged_server_deletes(const StatesSnapshot& snap,
                                                            const local_db::ServerFiles& server_files) {
  const local_db::Changelist& changelist = snap.local.changelist;
  std::set<std::string_view, std::less<>> pending(changelist.add.begin(), changelist.add.end());
  pending.insert(changelist.del.begin(), changelist.del.end());
  // Both ends of a pending move are held back, as the user's own change decides what becomes of
  // them.
  for (const auto& [to, move] : changelist.moves) {
    pending.insert(to);
    pending.insert(move.from);
  }
  std::set<std::string, std::less<>> out;
  for (const auto& [path, entry] : *snap.local.base) {
    if (server_files.contains(path) || pending.contains(path)) continue;
    auto hash = local_hash(snap, path);
    // A file that is missing or has no known hash is left out, since nothing shows that it is
    // unchanged.
    if (hash && *hash == entry.hash) out.insert(path);
  }
  return out;
}

// Each path stands alone: a failure is noted with its reason and the rest go on. Files already
// gone are listed as gone, because remove_file_retrying reports no error for them.
void remove_deleted_files(int root, const std::filesystem::path& root_path, const std::vector<std::string>& paths,
                          Removal& out) {
  for (const auto& path : paths) {
    // A path that isn't valid is passed over and ends up in neither list.
    if (!check_workspace_path(root_path, path)) continue;
    if (auto e = remove_file_retrying(root, path)) {
      out.failed.emplace(path, platform::error_text(e));
      continue;
    }
    remove_empty_folders(root, platform::split_parent(path).first);
    out.gone.push_back(path);
  }
}

namespace {

// Deletes the files on the blocking pool; with a snapshot, only those still as its scan saw them.
async::Task<Removal> remove_files_beneath(WorkspaceState& ws, const StatesSnapshot* seen,
                                          const std::vector<std::string>& paths) {
  // The whole list is noted before the first delete, so it includes paths that are then held back
  // or fail.
  workspace::note_touched_paths(ws, paths);
  // The lambda captures by reference, which holds because this coroutine's frame waits here until
  // the blocking work is done.
  co_return co_await async::run_blocking([&] {
    Removal out;
    auto root = platform::open_root(ws.root);
    if (!root) {
      for (const auto& path : paths) out.failed.emplace(path, platform::error_text(root.error()));
      return out;
    }
    if (!seen) {
      remove_deleted_files(root->get(), ws.root, paths, out);
      return out;
    }
    std::vector<std::string> as_seen = paths;
    // The disk is looked at on the blocking pool right before the deletes. A path held back here
    // is in neither gone nor failed, so a caller can tell it by its absence from both.
    std::erase_if(as_seen, [&](const std::string& path) { return saved_since_seen(root->get(), *seen, path); });
    remove_deleted_files(root->get(), ws.root, as_seen, out);
    return out;
  });
}

}  // namespace

async::Task<Removal> remove_deleted_files(WorkspaceState& ws, const std::vector<std::string>& paths) {
  co_return co_await remove_files_beneath(ws, nullptr, paths);
}

// The snapshot is handed on by address, so it must live until the task has finished.
async::Task<Removal> remove_files_as_seen(WorkspaceState& ws, const StatesSnapshot& snapshot,
                                          const std::vector<std::string>& paths) {
  co_return co_await remove_files_beneath(ws, &snapshot, paths);
}

std::vector<std::string> set_read_only_each(const std::string& root, const std::vector<std::string>& paths,
                                            bool read_only) {
  auto root_fd = platform::open_root(root);
  // With no root nothing could be changed, so each path is returned as failed.
  if (!root_fd) return paths;
  std::vector<std::string> failures;
  for (const auto& path : paths) {
    auto info = platform::look_beneath(root_fd->get(), path);
    // Missing paths, folders and links are passed over and don't count as failures.
    if (!info || info->kind != platform::EntryKind::File) continue;
    if (workspace::retry_file_op(root_fd->get(), path, read_only)) failures.push_back(path);
  }
  return failures;
}

// ---- the workspace's server, session and bookkeeping ----

async::Task<OpResult<void>> save_state(WorkspaceState& ws, workspace::StateGuard& guard, workspace::LocalState next) {
  // Disk first, memory second: if the save fails, the guard still holds the old state, which
  // matches what was last kept.
  auto saved = co_await async::run_blocking([&] { return ws.save_changelist(next); });
  if (!saved) co_return std::unexpected(OpError{std::move(saved.error())});
  next.unsaved = false;  // the whole state is saved, whatever an earlier refresh left unsaved
  *guard = std::move(next);
  co_return OpResult<void>{};
}

// Refreshes the states of the changed paths after an operation, where current_states names no
// paths. The refresh's result is dropped: the operation itself is done, and a failure here doesn't
// undo it.
async::Task<void> publish_states(WorkspaceState& ws, workspace::StateGuard& guard, std::vector<std::string> changed) {
  // The paths move into the set, so a large pull's list is not held twice through the refresh.
  scan::PathSet paths(std::make_move_iterator(changed.begin()), std::make_move_iterator(changed.end()));
  changed = {};
  (void)co_await workspace::refresh_states(ws, *guard, std::move(paths));
}

async::Task<OpResult<void>> server_tree(WorkspaceState& ws) {
  auto done = co_await ws.server_view->server_tree();
  if (!done) co_return std::unexpected(OpError::from(std::move(done.error())));
  co_return OpResult<void>{};
}

// Takes the guard from the caller, so the state must already be locked. The server's tree comes
// before the refresh, so that the states are compared with the new listing; if it can't be had, no
// refresh is made.
async::Task<OpResult<std::shared_ptr<const StatesSnapshot>>> current_states(WorkspaceState& ws,
                                                                            workspace::StateGuard& guard) {
  if (auto tree = co_await server_tree(ws); !tree) co_return std::unexpected(std::move(tree.error()));
  auto refreshed = co_await workspace::refresh_states(ws, *guard, std::nullopt);
  if (!refreshed) co_return std::unexpected(OpError::from(std::move(refreshed.error())));
  co_return std::move(*refreshed);
}

async::Task<OpResult<LockedStates>> lock_current_states(WorkspaceState& ws) {
  // The lock is taken before the states are read and returned together with them, so they stay
  // true for as long as the caller holds the result.
  auto guard = co_await workspace::lock_state(ws);
  auto refreshed = co_await current_states(ws, guard);
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  LockedStates locked{std::move(guard), std::move(*refreshed)};
  co_return std::move(locked);
}

async::Task<OpResult<transfer::ProjectSession>> server_session(WorkspaceState& ws) {
  // A named local, so that the account outlives the operation awaited below.
  const workspace::ServerAccount account{ws.store, ws.origin, ws.handle, ws.project_id, ws.progress_sink()};
  auto op = workspace::server_session(account);
  auto session = co_await std::move(op);
  if (!session) co_return std::unexpected(OpError::from(std::move(session.error())));
  co_return std::move(*session);
}

bool allow_unchecked_edits(const WorkspaceState& ws) {
  return store::load_settings(ws.store->config_dir());
}

async::Task<void> record_file_hashes(WorkspaceState& ws, std::vector<scan::KnownHash> files) {
  if (files.empty()) co_return;
  {
    // The lock has a scope of its own, so it is released before the coroutine suspends; another
    // thread may resume it, and a mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(ws.touched_mutex);
    for (const auto& file : files) ws.touched_paths.emplace(file.path);
  }
  try {
    co_await async::run_blocking([&] {
      // A run at a time: the cache's records of what is not saved yet, and the rows of the save, hold
      // one run's files and not the whole pull's.
      for (std::size_t start = 0; start < files.size(); start += kHashesSavedTogether) {
        const auto from = files.begin() + static_cast<std::ptrdiff_t>(start);
        // The last run is cut to what remains: 25000 files are recorded as 10000, 10000 and 5000.
        const std::vector<scan::KnownHash> run(
            from, from + static_cast<std::ptrdiff_t>(std::min(files.size() - start, kHashesSavedTogether)));
        scan::record_known_hashes(ws.root, run, *ws.hashes);
      }
    });
  } catch (...) {
    // The next scan hashes them again.
  }
}

// ---- bringing server versions into the workspace ----

async::Task<FetchOutcome> fetch_into_workspace(std::filesystem::path root, std::vector<FetchItem> items,
                                               const transfer::ProjectSession& session,
                                               const local_db::ServerFiles& server_files, bool writable) {
  // Results are keyed by server path, and a path ends up in at most one of fetched and failed.
  // Items fall into three groups: pulled, refused for their path, and unknown to the server.
  FetchOutcome out;
  std::vector<transfer::PullFile> files;
  // Runs parallel to files: files[i] belongs to items[fetched_items[i]]. The two must be appended
  // to together, as the skipped items make their indexes differ from those of items.
  std::vector<std::size_t> fetched_items;  // the item of each file pulled
  std::vector<std::size_t> refused_items;  // the items whose path the workspace can't hold
  files.reserve(items.size());
  fetched_items.reserve(items.size());
  for (std::size_t k = 0; k < items.size(); ++k) {
    const auto& item = items[k];
    auto entry = server_files.find(item.server_path);
    // An item the server doesn't list is in neither result, so the caller sees it as missing from
    // both.
    if (entry == server_files.end()) continue;
    if (!protocol::names::is_valid_path(item.project_path)) {
      refused_items.push_back(k);
      continue;
    }
    // A negative size is raised to 0 before the cast; as an unsigned number, -1 would become the
    // largest 64-bit value.
    files.push_back({item.server_path, entry->second.hash, item.project_path,
                     static_cast<std::uint64_t>(std::max<std::int64_t>(entry->second.size, 0)), item.seen});
    fetched_items.push_back(k);
  }
  // Each item's outcome in item order, so that of two items of one server path the later one's stays.
  const auto refuse = [&](std::size_t k) {
    // Taking the key out of the other map is what keeps a path from being both fetched and failed
    // when two items share it.
    out.fetched.erase(items[k].server_path);
    out.failed.insert_or_assign(items[k].server_path,
                                fmt::format("'{}' isn't a path inside the workspace", items[k].project_path));
  };
  if (files.empty()) {
    for (const auto k : refused_items) refuse(k);
    co_return out;
  }

  // The outcomes are matched to the files by position from here on.
  auto outcomes = co_await transfer::pull(root, std::move(files), session, transfer::CancelToken(), !writable);
  // The placement sets the mode of each file it can; the rest are set here.
  std::vector<std::string_view> written;
  for (std::size_t i = 0; i < outcomes.size() && i < fetched_items.size(); ++i) {
    if (outcomes[i].outcome && !outcomes[i].placed) written.push_back(items[fetched_items[i]].project_path);
  }
  try {
    co_await async::run_blocking([&] {
      auto root_fd = platform::open_root(root);
      // The files are already written, so without a root just their read-only state stays unset.
      if (!root_fd) return;
      // The written files come folder by folder: each folder is opened once for its run of them.
      transfer::FolderRun folders(root_fd->get(), false);
      for (const auto path : written) {
        auto folder = folders.folder_of(path);
        if (folder)
          (void)workspace::retry_file_op(*folder, std::string(platform::split_parent(path).second), !writable);
      }
    });
  } catch (...) {
    // A file whose read-only state could not be set still counts as fetched.
  }
  auto refused = refused_items.begin();
  for (std::size_t i = 0; i < outcomes.size() && i < fetched_items.size(); ++i) {
    // Both index lists ascend, so this merges them back into item order. With items 0 and 2 pulled
    // and 1 refused, item 1 is refused after 0 and before 2; if 1 and 2 share a server path, the
    // outcome of 2 stands.
    for (; refused != refused_items.end() && *refused < fetched_items[i]; ++refused) refuse(*refused);
    const std::string& key = items[fetched_items[i]].server_path;
    if (outcomes[i].outcome) {
      out.failed.erase(key);
      auto entry = server_files.find(key);
      // The entry is there without a check: the item got into fetched_items because this same map
      // held its path.
      out.fetched.insert_or_assign(key, Fetched{entry->second.hash, entry->second.revision, outcomes[i].placed});
    } else {
      out.fetched.erase(key);
      out.failed.insert_or_assign(key, outcomes[i].outcome.error().text());
    }
  }
  // Refused items after the last pulled one haven't been reached by the merge above.
  for (; refused != refused_items.end(); ++refused) refuse(*refused);
  co_return out;
}

// ---- submit's explanations ----
namespace submit {

// Turns a refusal's code into a fragment for a longer sentence. The snapshot supplies what the
// code alone doesn't tell, such as who holds a lock.
std::string explain_refusal(const protocol::Refused& refused, const StatesSnapshot& snapshot, std::string_view handle,
                            std::string_view device_id) {
  const std::string& code = refused.code;
  // For these codes the server's own reason says what is wrong with the name. Its final periods
  // go, so that the fragment fits inside a sentence.
  if (code == "bad-path" || code == "unsafe-name" || code == "case-only-rename") {
    std::string reason = refused.reason;
    while (!reason.empty() && reason.back() == '.') reason.pop_back();
    return reason;
  }
  if (code == "outdated") {
    // One code covers two cases, and the listing tells them apart: a path still listed has a newer
    // version, one no longer listed was deleted.
    const bool listed = snapshot.server_files && snapshot.server_files->contains(refused.path);
    return listed ? "someone submitted a newer version after you got yours" : "someone deleted it on the server";
  }
  if (code == "path-conflict") return "another file is moving to the same path";
  if (code == "already-exists") return "already exists on the server";
  if (code == "locked-by-other") {
    auto lock = snapshot.locks.find(refused.path);
    // The user's own check-out at the start was taken by someone else while the submit ran.
    const bool users =
        lock != snapshot.locks.end() && !handle.empty() && workspace::is_users(lock->second.holder, handle);
    if (users && lock->second.device == device_id) return "checked out by someone else";
    // The same user on another device: the device's name is what tells them where to check the
    // file in.
    if (users) return "checked out by you on " + lock->second.device_name;
    if (lock != snapshot.locks.end()) {
      return fmt::format("checked out by {} on {}", lock->second.holder, lock->second.device_name);
    }
    // The snapshot has no lock for the path, so there is no holder to name.
    return "checked out by someone else";
  }
  if (code == "missing-content") return "the server no longer has its content";
  // A code not handled above falls back to the server's own words, unchanged.
  return refused.reason;
}

}  // namespace submit

}  // namespace norvane::ops
