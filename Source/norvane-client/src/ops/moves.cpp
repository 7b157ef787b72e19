// The move operation: plan and check everything, move on disk, then record the moves.
#include <fmt/format.h>

#include <set>

#include "ops/moves.h"
#include "platform/beneath.h"
#include "platform/folders.h"
#include "workspace/workspace.h"

namespace norvane::ops::moves {

namespace {

// The refusal of a move whose file is not on disk; what stands at its new place (a folder) is no file moved
// there.
std::string missing_source(const std::string& from, const std::string& to, bool something_at_to) {
  if (something_at_to) return fmt::format("Can't move {} to {}, as something is already there.", from, to);
  return fmt::format("Can't move {} to {}, as neither is on disk.", from, to);
}

}  // namespace

async::Task<OpResult<MovePair>> split(WorkspaceState& ws, std::string path) {
  auto guard = co_await workspace::lock_state(ws);
  // The one change written without a refresh first, which refuses a state that has moved away.
  if (ws.moved_away) co_return std::unexpected(OpError::message(std::string(workspace::kMovedAwayText)));
  workspace::LocalState next = *guard;
  auto entry = next.changelist.split_move(path);
  if (!entry) {
    co_return std::unexpected(
        OpError::message(fmt::format("{} isn't a move Norvane has recorded, so there's nothing to split.", path)));
  }
  // A new file added at the old place is not deleted with it: it is the new content of the server's
  // file there, or, once the server no longer lists that file, still an add.
  auto& changes = next.changelist;
  if (changes.add.contains(entry->from)) {
    changes.del.erase(entry->from);
    const auto latest = ws.last_refresh();
    const bool on_server =
        latest && latest->server_files ? latest->server_files->contains(entry->from) : next.base->contains(entry->from);
    if (on_server) changes.add.erase(entry->from);
  }
  auto saving = save_state(ws, guard, std::move(next));
  if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(std::move(saved.error()));
  std::vector<std::string> ends{entry->from, path};
  co_await publish_states(ws, guard, std::move(ends));
  co_return MovePair{entry->from, std::move(path)};
}

async::Task<OpResult<MoveResult>> move_paths(WorkspaceState& ws, std::vector<std::string> sources, std::string target,
                                             bool recorded) {
  auto locked_states = co_await lock_current_states(ws);
  if (!locked_states) co_return std::unexpected(std::move(locked_states.error()));
  workspace::StateGuard& guard = locked_states->guard;
  const StatesSnapshot& s = *locked_states->snapshot;
  const auto& cl = s.local.changelist;

  workspace::PathPairs remembered;
  {
    std::lock_guard lock(ws.move_pairs_mutex);
    remembered = ws.move_pairs;
  }
  auto alias = alias_map(s.move_pairs, remembered, *s.server_files, s.scan->files, cl);
  apply_alias(sources, alias);

  std::string root_text = ws.root;
  View view{*s.server_files, s.scan->files, cl, alias, s.comparison.states, [&](std::string_view p) {
              auto root = platform::open_root(root_text);
              if (!root) return false;
              auto info = platform::look_beneath(root->get(), p);
              return info && info->kind == platform::EntryKind::Folder;
            }};
  bool skip = false;
  if (sources.size() == 1) {
    if (sources[0] == target) co_return MoveResult{"recorded", {}};
    skip = skips_folder_test(sources[0], target, view);
  }
  auto planned = plan_moves(sources, target, skip, view);
  if (!planned) co_return std::unexpected(OpError::message(std::move(planned.error())));
  auto moves = expand_folders(*planned, recorded, view);
  if (!moves) co_return std::unexpected(OpError::message(std::move(moves.error())));
  if (auto checked = check_moves(*moves, recorded, view); !checked)
    co_return std::unexpected(OpError::message(std::move(checked.error())));

  std::vector<std::string> touched;
  for (const auto& m : *moves) {
    touched.push_back(m.from);
    touched.push_back(m.to);
  }
  workspace::note_touched_paths(ws, touched);

  struct Disk {
    std::size_t moved = 0, recorded = 0;
    std::optional<std::string> failure;
  };
  Disk disk = co_await async::run_blocking([&] {
    Disk d;
    if (moves->empty()) return d;
    auto root = platform::open_root(ws.root);
    if (!root) {
      d.failure = fmt::format("Couldn't move {} to {}: {}.", moves->front().from, moves->front().to,
                              platform::error_text(root.error()));
      return d;
    }
    auto exists = [&](const std::string& p) { return platform::look_beneath(root->get(), p).has_value(); };
    // Every planned move is one file's: a folder at either end is not that file.
    auto moved_there = [&](const std::string& p) {
      auto info = platform::look_beneath(root->get(), p);
      return info && info->kind != platform::EntryKind::Folder;
    };
    if (!recorded) {
      // A move with neither end on disk is found before the first rename, so it leaves the disk as it was:
      // the loop below is walked through with the renames before it taken as made.
      std::set<std::string, std::less<>> gone, made;
      auto there = [&](const std::string& p) { return made.contains(p) || (!gone.contains(p) && exists(p)); };
      auto file_there = [&](const std::string& p) { return made.contains(p) || (!gone.contains(p) && moved_there(p)); };
      for (const auto& [from, to] : *moves) {
        bool has_from = file_there(from), has_to = there(to);
        if (has_from && has_to) break;  // the loop stops there, after the renames before it
        if (!has_from && !file_there(to)) {
          d.failure = missing_source(from, to, has_to);
          return d;
        }
        if (has_from) {
          gone.insert(from);
          made.erase(from);
          made.insert(to);
          gone.erase(to);
        }
      }
    }
    for (const auto& [from, to] : *moves) {
      // A folder at the old place is not the file: it stays, with whatever the user keeps in it.
      bool has_from = moved_there(from), has_to = exists(to);
      if (recorded) {
        if (!moved_there(to)) {
          d.failure = fmt::format(
              "Can't record moving {} to {}, as nothing is at {}; "
              "--recorded is for a move already made on disk.",
              from, to, to);
          return d;
        }
        ++d.recorded;
      } else if (has_from && !has_to) {
        if (auto e = platform::move_beneath(root->get(), from, to)) {
          d.failure = fmt::format("Couldn't move {} to {}: {}.", from, to, platform::error_text(e));
          return d;
        }
        auto [parent, name] = platform::split_parent(from);
        if (!parent.empty()) remove_empty_folders(root->get(), parent);
        ++d.moved;
      } else if (!has_from && moved_there(to)) {
        ++d.recorded;
      } else if (has_from) {
        d.failure = fmt::format("Can't move {} to {}, as there's already a file at {}.", from, to, to);
        return d;
      } else {
        d.failure = missing_source(from, to, has_to);
        return d;
      }
    }
    return d;
  });
  if (disk.failure) co_return std::unexpected(OpError::message(std::move(*disk.failure)));

  workspace::LocalState next = *guard;
  record_moves(*moves, view, next.changelist);
  auto saving = save_state(ws, guard, std::move(next));
  if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(std::move(saved.error()));
  std::vector<std::string> moved;
  for (const auto& m : *moves) {
    moved.push_back(m.from);
    moved.push_back(m.to);
  }
  co_await publish_states(ws, guard, std::move(moved));
  std::string mode = disk.recorded == 0 ? "moved" : disk.moved == 0 ? "recorded" : "mixed";
  co_return MoveResult{std::move(mode), std::move(*moves)};
}

}  // namespace norvane::ops::moves
