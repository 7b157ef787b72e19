// Revert.

#include "ops/revert.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <set>

#include "api.h"
#include "names.h"
#include "platform/beneath.h"
#include "platform/fdio.h"
#include "platform/folders.h"
#include "workspace/workspace.h"

namespace norvane::ops::revert {
namespace {

using Paths = std::vector<std::string>;
using PathSet = std::set<std::string, std::less<>>;

std::function<void()>& revert_disk_steps_observer() {
  static std::function<void()> observer;
  return observer;
}

void sort_moves(std::vector<Move>& moves) {
  std::sort(moves.begin(), moves.end());
  moves.erase(std::unique(moves.begin(), moves.end()), moves.end());
}

Paths minus(const Paths& paths, const PathSet& out) {
  Paths kept;
  for (const auto& p : paths) {
    if (!out.contains(p)) kept.push_back(p);
  }
  return kept;
}

// Puts the file at `target` back at `source`, both beneath the open root. A file at the source goes
// only when it is the one the scan saw there (one that force throws away); a file made or saved there
// since holds the user's work: it stays, the move is not made, and `kept` is set.
std::error_code move_back(int root, const StatesSnapshot& snap, const Move& move, bool& kept) {
  auto [source_folder, source_name] = platform::split_parent(move.first);
  auto [target_folder, target_name] = platform::split_parent(move.second);
  auto to = platform::open_folder_beneath(root, source_folder, true);
  if (!to) return to.error();
  if (saved_since_seen(root, snap, move.first)) {
    kept = true;
    return std::make_error_code(std::errc::file_exists);
  }
  if (auto error = remove_file_retrying(root, move.first)) return error;
  auto from = platform::open_folder_beneath(root, target_folder, false);
  if (!from) return from.error();
  return platform::rename_between(from->get(), target_name, to->get(), source_name);
}

// Putting a move back with force deletes the file at its source. When that file is the file of another
// move (one moved into the old place of this one), deleting it would leave that move recorded over a file
// that is no longer the moved one; so that move goes back too, its file returning to its own old place,
// and is added to `moves` (sorted again). One whose old place holds a file that is no move's is left as it
// is, and so is every move waiting on it: their targets are returned.
PathSet take_back_moves_in_the_way(const StatesSnapshot& snap, std::vector<Move>& moves) {
  PathSet targets;
  std::vector<std::string> sources;
  for (const auto& m : moves) {
    targets.insert(m.second);
    sources.push_back(m.first);
  }
  const std::size_t named = sources.size();  // the sources after these are those of moves found here
  PathSet held;                              // sources of found moves that hold a file of no move
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const std::string source = sources[i];
    if (!has_local_file(snap, source) || targets.contains(source)) continue;
    const FileState* state = state_of(snap, source);
    const auto* here = state ? std::get_if<workspace::MovedHere>(state) : nullptr;
    if (!here) {
      if (i >= named) held.insert(source);
      continue;
    }
    targets.insert(source);
    moves.emplace_back(here->from, source);
    sources.push_back(here->from);
  }
  // The moves out of those sources stay, and with them every move waiting on one that stays.
  PathSet kept;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& m : moves) {
      if ((held.contains(m.first) || kept.contains(m.first)) && kept.insert(m.second).second) grew = true;
    }
  }
  sort_moves(moves);
  return kept;
}

}  // namespace

void set_before_disk_steps_observer(std::function<void()> observer) {
  revert_disk_steps_observer() = std::move(observer);
}

void plan_restores(const Paths& paths, const StatesSnapshot& snapshot,
                   std::map<std::string, Fetched, std::less<>>& fetched) {
  for (const auto& path : paths) {
    auto entry = snapshot.server_files->find(path);
    if (entry == snapshot.server_files->end()) continue;
    // A file put in place by the download keeps what its placement saw of it.
    if (fetched.contains(path) || local_hash(snapshot, path) != entry->second.hash) continue;
    // The content id holds for the file as the scan saw it, not for whatever stands there now: a file
    // saved over since (its download refused for that) is the user's work, hashed again by the next scan.
    const scan::LocalFile& file = snapshot.scan->files.find(path)->second;
    fetched.emplace(path,
                    Fetched{entry->second.hash, entry->second.revision,
                            platform::EntryInfo{platform::EntryKind::File, file.size, file.mtime_ns, file.writable}});
  }
}

async::Task<OpResult<std::optional<RevertResult>>> revert(WorkspaceState& ws, Paths paths, bool force) {
  auto locked_states = co_await lock_current_states(ws);
  if (!locked_states) co_return std::unexpected(std::move(locked_states.error()));
  workspace::StateGuard& guard = locked_states->guard;
  const StatesSnapshot& snap = *locked_states->snapshot;
  const local_db::ServerFiles& server = *snap.server_files;

  Paths M, C, A, D, K;
  std::vector<Move> V;
  for (const auto& [path, state] : snap.comparison.states) {
    if (!path_selected(path, paths)) continue;
    if (std::holds_alternative<workspace::Modified>(state)) M.push_back(path);
    // An edit over an older version: the outdated summary sends the user here for the newer one.
    if (const auto* o = std::get_if<workspace::Outdated>(&state); o && o->with_changes) M.push_back(path);
    if (std::holds_alternative<workspace::CheckedOutByMe>(state)) C.push_back(path);
    if (std::holds_alternative<workspace::MarkedForAdd>(state)) A.push_back(path);
    if (std::holds_alternative<workspace::MarkedForDelete>(state)) D.push_back(path);
    if (const auto* here = std::get_if<workspace::MovedHere>(&state)) V.emplace_back(here->from, path);
    if (const auto* away = std::get_if<workspace::MovedAway>(&state)) V.emplace_back(path, away->to);
  }
  sort_moves(V);
  PathSet mine;
  for (const auto& [path, lock] : snap.locks) {
    if (workspace::is_users(lock.holder, ws.handle) && lock.device == ws.device_id) mine.insert(path);
  }
  for (const auto& [source, target] : V) {
    if (mine.contains(source)) C.push_back(source);
  }
  for (const auto& path : mine) {
    if (path_selected(path, paths)) C.push_back(path);
  }
  sort_unique(C);
  if (A.empty() && D.empty() && C.empty() && M.empty() && V.empty()) co_return std::nullopt;

  auto base_hash = [&](const std::string& p) -> std::optional<std::string> {
    auto it = snap.local.base->find(p);
    if (it == snap.local.base->end()) return std::nullopt;
    return it->second.hash;
  };
  // The moved file holds edits of its own: its content is not the source's base.
  auto target_edited = [&](const Move& m) {
    return has_local_file(snap, m.second) &&
           (!local_hash(snap, m.second) || local_hash(snap, m.second) != base_hash(m.first));
  };

  std::vector<Move> RM, MB;
  PathSet held;  // targets of moves that stay as they are
  if (!force) {
    std::vector<Move> kept;
    PathSet sources_out;
    for (const auto& m : V) {
      // A source without a base (the server's rename of it pulled meanwhile) gives nothing to tell an
      // edit by, and force would only rename the file back too: it is renamed back now.
      if (target_edited(m) && base_hash(m.first)) {
        K.push_back(m.second);
        // A file at the old place again is one -f throws away too.
        if (has_local_file(snap, m.first)) K.push_back(m.first);
        sources_out.insert(m.first);
      } else if (has_local_file(snap, m.first)) {
        K.push_back(m.first);
        sources_out.insert(m.first);
      } else {
        kept.push_back(m);
      }
    }
    V = std::move(kept);
    C = minus(C, sources_out);
    MB = V;
  } else {
    held = take_back_moves_in_the_way(snap, V);
    for (const auto& m : V) {
      if (server.contains(m.first) && target_edited(m)) {
        RM.push_back(m);
        M.push_back(m.first);
      } else {
        MB.push_back(m);
      }
    }
  }
  sort_unique(M);

  Paths R = D;
  R.insert(R.end(), M.begin(), M.end());
  R.insert(R.end(), C.begin(), C.end());
  sort_unique(R);
  if (!force) {
    PathSet edited;
    for (const auto& p : R) {
      if (has_local_edits(snap, p)) edited.insert(p);
    }
    R = minus(R, edited);
    C = minus(C, edited);
    D = minus(D, edited);
    M = minus(M, edited);
    K.insert(K.end(), edited.begin(), edited.end());
  }
  std::sort(K.begin(), K.end());
  if (R.empty() && A.empty() && V.empty()) {
    co_return std::unexpected(OpError::needs_force(
        fmt::format("Reverting would throw away your changes to {}; pass -f to throw them away.", join_paths(K))));
  }

  // The session comes before the first change on disk, so a sign-in failure leaves everything as it was.
  auto session = co_await server_session(ws);
  if (!session) co_return std::unexpected(std::move(session.error()));
  if (revert_disk_steps_observer()) revert_disk_steps_observer()();

  Paths touched = R;
  for (const auto& moves : {MB, RM}) {
    for (const auto& [source, target] : moves) {
      touched.push_back(source);
      touched.push_back(target);
    }
  }
  workspace::note_touched_paths(ws, touched);

  PathSet appeared;  // sources where a file was made or saved over since the scan
  // Sources whose move couldn't be put back on disk, with the reason: the revert fails for them.
  std::map<std::string, std::string, std::less<>> not_put_back;
  PathSet FM = co_await async::run_blocking([&] {
    PathSet failed = held;
    auto root = platform::open_root(ws.root);
    // A move whose source holds the file of another move still to go back waits for that one: putting
    // it back first would delete that file. One whose source holds the file of a move that failed fails
    // too, and moves that hold each other's places (a swap) stay as they are.
    std::vector<Move> pending;
    for (const auto& m : MB) {
      if (has_local_file(snap, m.second) && !held.contains(m.second)) pending.push_back(m);
    }
    while (!pending.empty()) {
      bool went = false;
      for (auto it = pending.begin(); it != pending.end();) {
        const std::string& source = it->first;
        if (std::any_of(pending.begin(), pending.end(), [&](const Move& other) { return other.second == source; })) {
          ++it;
          continue;
        }
        bool kept = false;
        if (failed.contains(source)) {
          failed.insert(it->second);
        } else if (const std::error_code error = root ? move_back(root->get(), snap, *it, kept) : root.error()) {
          failed.insert(it->second);
          if (!kept) not_put_back.emplace(source, platform::error_text(error));
        }
        if (kept) appeared.insert(source);
        it = pending.erase(it);
        went = true;
      }
      if (!went) {
        for (const auto& m : pending) failed.insert(m.second);
        break;
      }
    }
    return failed;
  });

  // The source of a move left recorded that had a file of its own there (another move's, in a swap)
  // is not restored over it, and its check-out stays.
  PathSet kept_back;
  for (const auto& m : MB) {
    if (FM.contains(m.second) && (has_local_file(snap, m.first) || appeared.contains(m.first))) {
      kept_back.insert(m.first);
    }
  }
  // A file that stands at an old place now as it did not when the scan looked is left alone, as one
  // the scan saw there is without force.
  K.insert(K.end(), appeared.begin(), appeared.end());
  // An edited move whose source still holds the file of a move that stays is not restored over it either.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& m : RM) {
      if (!held.contains(m.second) && !FM.contains(m.first)) continue;
      if (FM.insert(m.second).second) grew = true;
      if (kept_back.insert(m.first).second) grew = true;
    }
  }
  if (!kept_back.empty()) {
    R = minus(R, kept_back);
    C = minus(C, kept_back);
    D = minus(D, kept_back);
    M = minus(M, kept_back);
  }

  const bool allow = allow_unchecked_edits(ws);
  // Each with what the scan saw there (for the source of a move put back above, what it saw of the file
  // renamed there): a file the user saves over, or makes, while its download runs is kept.
  std::map<std::string, std::string, std::less<>> put_back;  // source -> target
  for (const auto& m : MB) {
    if (has_local_file(snap, m.second) && !FM.contains(m.second)) put_back.emplace(m.first, m.second);
  }
  std::vector<FetchItem> items;
  for (const auto& p : R) {
    if (!server.contains(p)) continue;
    auto back = put_back.find(p);
    items.push_back({p, p, seen_on_disk(snap, back == put_back.end() ? p : back->second)});
  }
  // A file the server deleted that stands where a restored file goes (a file where it needs a folder,
  // or the files of a folder where it needs a file) goes first, as a pull would delete it.
  Paths restoring;
  for (const auto& item : items) restoring.push_back(item.project_path);
  const Paths in_the_way = deletes_in_the_way(snap, restoring, unchanged_server_deletes(snap, server));
  Paths cleared;
  if (!in_the_way.empty()) {
    touched.insert(touched.end(), in_the_way.begin(), in_the_way.end());
    // The sign-in and the moves put back took their time: a file the user saved over meanwhile holds
    // work of its own now and stays, its restore failing as for one edited before.
    Removal removal = co_await remove_files_as_seen(ws, snap, in_the_way);
    cleared = std::move(removal.gone);
  }
  FetchOutcome outcome = co_await fetch_into_workspace(ws.root, items, *session, server, allow);
  plan_restores(R, snap, outcome.fetched);
  std::vector<scan::KnownHash> written;
  for (const auto& item : items) {
    auto it = outcome.fetched.find(item.server_path);
    if (it != outcome.fetched.end()) written.push_back({item.project_path, it->second.hash, it->second.placed});
  }
  co_await record_file_hashes(ws, written);

  co_await async::run_blocking([&] {
    auto root = platform::open_root(ws.root);
    for (const auto& [source, target] : RM) {
      // The target is the source of a move put back above: the file there now is that one, and the
      // edited file went when it came back.
      const bool taken_back = std::any_of(MB.begin(), MB.end(), [&](const Move& m) {
        return m.first == target && has_local_file(snap, m.second) && !FM.contains(m.second);
      });
      if (taken_back || kept_back.contains(source)) continue;
      if (outcome.failed.contains(source) || server.contains(target)) {
        FM.insert(target);
      } else if (!root) {
        FM.insert(target);
        not_put_back.emplace(source, platform::error_text(root.error()));
      } else if (saved_since_seen(root->get(), snap, target)) {
        // Saved over while the source downloaded: the edits -f throws away are not these.
        FM.insert(target);
        K.push_back(target);
      } else if (const std::error_code error = remove_file_retrying(root->get(), target)) {
        // The edited file stays where it is and its move stays recorded: the move is not undone.
        FM.insert(target);
        not_put_back.emplace(source, platform::error_text(error));
      }
    }
  });

  local_db::Changelist changelist = snap.local.changelist;
  for (const auto& [source, target] : V) {
    if (FM.contains(target)) continue;
    changelist.moves.erase(target);
    // Its old place is the server's file again: a file added there (one -f threw away) is no add.
    if (server.contains(source)) changelist.add.erase(source);
  }
  for (const auto& p : A) changelist.add.erase(p);
  for (const auto& p : D) {
    if (outcome.failed.contains(p)) continue;
    changelist.del.erase(p);
    std::erase_if(changelist.del_folders,
                  [&](const std::string& folder) { return protocol::names::is_within(p, folder); });
  }
  auto base = std::make_shared<local_db::BaseMap>(*snap.local.base);
  for (const auto& path : cleared) base->erase(path);
  for (const auto& [path, fetched] : outcome.fetched)
    (*base)[path] = local_db::BaseEntry{fetched.revision, fetched.hash};
  workspace::LocalState next{std::move(base), std::move(changelist)};
  if (auto saved = co_await save_state(ws, guard, std::move(next)); !saved) {
    co_return std::unexpected(std::move(saved.error()));
  }

  RevertResult result;
  PathSet failed;
  for (const auto& [path, reason] : outcome.failed) failed.insert(path);
  const Paths restored = minus(R, failed);
  if (!allow) {
    result.read_only_failed = co_await async::run_blocking([&] { return set_read_only_each(ws.root, restored, true); });
  }
  const Paths release = minus(C, failed);
  if (!release.empty()) {
    protocol::PathsRequest released_body{release};
    auto released = co_await api::release(session->server, transfer::current_token(*session), ws.project_id,
                                          std::move(released_body));
    if (!released) co_return std::unexpected(OpError{std::move(released.error())});
  }
  // The moves that couldn't be put back stay recorded; like a failed download, they are not reverted.
  std::map<std::string, std::string, std::less<>> unrestored = outcome.failed;
  for (const auto& [source, reason] : not_put_back) unrestored.insert_or_assign(source, reason);
  if (!unrestored.empty()) {
    Paths names;
    for (const auto& [path, reason] : unrestored) names.push_back(path);
    co_return std::unexpected(
        OpError::message(fmt::format("Couldn't restore {} ({}); run 'norvane revert' to try again.", join_paths(names),
                                     unrestored.begin()->second)));
  }

  const PathSet in_m(M.begin(), M.end());
  PathSet fetch_items;
  for (const auto& item : items) fetch_items.insert(item.server_path);
  for (const auto& p : C) {
    if (!in_m.contains(p) && fetch_items.contains(p) && has_local_edits(snap, p)) result.discarded.push_back(p);
  }
  for (const auto& m : V) {
    if (!FM.contains(m.second)) result.moved_back.push_back(m);
  }
  result.released = release;
  result.restored = minus(D, failed);
  result.reverted = minus(M, failed);
  std::sort(K.begin(), K.end());
  result.skipped = std::move(K);
  result.unmarked_add = std::move(A);
  if (auto tree = co_await server_tree(ws); !tree) co_return std::unexpected(std::move(tree.error()));
  co_await publish_states(ws, guard, std::move(touched));
  co_return result;
}

}  // namespace norvane::ops::revert
