// What the refresh settles on base and changelist after each scan.

#include <algorithm>

#include "local_db/workspace_state.h"

namespace norvane::local_db {
namespace {

bool in_subtree(std::string_view path, std::string_view top) {
  return path == top || (path.size() > top.size() && path.starts_with(top) && path[top.size()] == '/');
}

// Calls f(path) for each key of `files` in the subtree of `top`, in order.
template <class F>
void each_in_subtree(const scan::LocalFiles& files, const std::string& top, F f) {
  for (auto it = files.lower_bound(top); it != files.end(); ++it) {
    if (in_subtree(it->first, top)) {
      f(it->first);
    } else if (it->first > top + "/") {
      break;
    }
  }
}

}  // namespace

scan::PathSet WorkspaceState::affected_paths(const scan::LocalFiles& previous, const scan::LocalFiles& now,
                                             const scan::PathSet& paths) {
  scan::PathSet out;
  auto differs = [&](std::string_view key) {
    auto a = previous.find(key);
    auto b = now.find(key);
    if (a == previous.end() || b == now.end() || !(a->second == b->second)) out.emplace(key);
  };
  for (const auto& top : paths) {
    each_in_subtree(previous, top, differs);
    each_in_subtree(now, top, differs);
  }
  return out;
}

std::vector<BaseRecord> WorkspaceState::diff_tracked(const ServerFiles& server, const BaseMap& base,
                                                     const scan::LocalFiles& now, const scan::PathSet* affected) {
  std::vector<BaseRecord> out;
  auto consider = [&](const std::string& path, const ServerFile& file) {
    auto b = base.find(path);
    if (b != base.end() && b->second.revision == file.revision && b->second.hash == file.hash) return;
    auto local = now.find(path);
    if (local != now.end() && local->second.hash && *local->second.hash == file.hash)
      out.push_back({path, file.hash, file.revision});
  };
  if (affected) {
    for (const auto& path : *affected) {
      if (auto it = server.find(path); it != server.end()) consider(it->first, it->second);
    }
  } else {
    // One ordered pass over the three sorted maps.
    auto b = base.begin();
    auto local = now.begin();
    for (const auto& [path, file] : server) {
      while (b != base.end() && key_before(b->first, path)) ++b;
      if (b != base.end() && same_key(b->first, path) && b->second.revision == file.revision &&
          b->second.hash == file.hash)
        continue;
      while (local != now.end() && key_before(local->first, path)) ++local;
      if (local != now.end() && same_key(local->first, path) && local->second.hash && *local->second.hash == file.hash)
        out.push_back({path, file.hash, file.revision});
    }
  }
  return out;
}

RefreshOutcome WorkspaceState::refresh(LocalState& local, const workspace::CompareResult& comparison,
                                       const scan::ScanResult& scan, const ignore::Rules* rules,
                                       const ServerFiles& server, const std::vector<BaseRecord>& records) {
  Changelist& cl = local.changelist;
  const Changelist before = cl;
  RefreshOutcome outcome;
  std::shared_ptr<BaseMap> base;  // the state's own copy, made on the first change
  auto own_base = [&]() -> BaseMap& {
    if (!base) base = std::make_shared<BaseMap>(*local.base);
    return *base;
  };

  for (const auto& record : records) {
    cl.add.erase(record.path);
    if (auto move = cl.moves.find(record.path); move != cl.moves.end()) {
      if (server.empty() || !server.contains(move->second.from)) {
        own_base().erase(move->second.from);
        cl.moves.erase(move);
      }
    }
    own_base().insert_or_assign(record.path, BaseEntry{record.revision, record.hash});
  }
  for (auto it = cl.del.begin(); it != cl.del.end();) {
    if (server.empty() || !server.contains(*it)) {
      if (local.base->contains(*it) || (base && base->contains(*it))) own_base().erase(*it);
      it = cl.del.erase(it);
    } else {
      ++it;
    }
  }
  std::set<std::string_view> naming;
  for (const auto& problem : scan.problems) naming.insert(problem.path);
  for (const auto& [path, state] : comparison.states) {
    if (std::holds_alternative<workspace::NamingIssue>(state)) naming.insert(path);
  }
  std::erase_if(cl.add, [&](const std::string& path) {
    const bool kept = scan.files.contains(path) || naming.contains(path);
    return !kept || (rules && rules->is_ignored(path));
  });
  std::vector<std::string> returned;
  std::erase_if(cl.del, [&](const std::string& path) {
    // The file a recorded move put there is not the deleted one back.
    if (!scan.files.contains(path) || cl.moves.contains(path)) return false;
    returned.push_back(path);
    return true;
  });
  for (const auto& path : comparison.vanished) cl.del.insert(path);
  for (const auto& move : comparison.detected_moves) cl.record_move(move.from, move.to, true);
  for (const auto& target : comparison.unmoved_targets) {
    auto it = cl.moves.find(target);
    if (it == cl.moves.end()) continue;
    outcome.pairs.insert_or_assign(target, it->second.from);
    // Its old place is the server's file again: a new file added there is an edit of it, not an add.
    if (server.contains(it->second.from)) cl.add.erase(it->second.from);
    cl.moves.erase(it);
  }
  // Two lost moves can point at one file (two old files of the same content): the first follows it and
  // the others end as deletes of their old places, so none of those drops out of the changelist. A file
  // just detected as another file's new place is taken already: a lost move pointing at it ends too.
  // A lost move's target can be a server file too (its base taken over when the server came to hold
  // the same content there): a move detected away from it has carried the record's source on to its
  // new place, so what is gone is the server's file at the target, not the source.
  std::set<std::string> followed;
  std::set<std::string_view> carried;
  for (const auto& move : comparison.detected_moves) {
    followed.insert(move.to);
    carried.insert(move.from);
  }
  for (const auto& lost : comparison.lost_moves) {
    outcome.pairs.insert_or_assign(lost.to, lost.from);
    if (lost.suggestion && followed.insert(*lost.suggestion).second) {
      auto it = cl.moves.find(lost.to);
      const bool detected = it != cl.moves.end() && it->second.detected;
      cl.record_move(lost.to, *lost.suggestion, detected);
    } else if (scan.files.contains(lost.from) && cl.add.contains(lost.from) && !cl.moves.contains(lost.from)) {
      // Its old place holds a new file marked for add, not a file gone: the move is undone, and that
      // file is an edit of the server's one there.
      if (server.contains(lost.from)) cl.add.erase(lost.from);
      cl.moves.erase(lost.to);
    } else {
      cl.moves.erase(lost.to);
      // A source the server no longer lists has nothing left to delete, and its base goes with it: a
      // file someone adds there later is theirs, not one of ours gone from disk.
      const std::string& gone = carried.contains(lost.to) ? lost.to : lost.from;
      if (server.contains(gone))
        cl.del.insert(gone);
      else if (local.base->contains(gone) || (base && base->contains(gone)))
        own_base().erase(gone);
    }
  }
  // A folder marked for delete whose files came back, none under it still marked, is no longer deleted.
  std::erase_if(cl.del_folders, [&](const std::string& folder) {
    auto inside = [&](const std::string& path) { return path.size() > folder.size() && in_subtree(path, folder); };
    return std::any_of(returned.begin(), returned.end(), inside) && std::none_of(cl.del.begin(), cl.del.end(), inside);
  });
  if (base) local.base = std::move(base);
  outcome.changed = !(cl == before) || !records.empty();
  if (!outcome.changed) outcome.pairs.clear();
  return outcome;
}

}  // namespace norvane::local_db
