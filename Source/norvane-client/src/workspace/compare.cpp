#include "workspace/compare.h"

#include <algorithm>

#include "names.h"

namespace norvane::workspace {
namespace {

using local_db::ServerFile;
using local_db::ServerLock;

template <class Map>
const typename Map::mapped_type* find_in(const Map& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

PathVerdict verdict(const LocalFile* local, const ServerFile* server, const ServerLock* lock, std::string_view path,
                    const CompareInputs& in) {
  if (lock) {
    if (is_users(lock->holder, in.handle)) {
      if (lock->device == in.device_id) {
        const bool modified = local && local->hash && (!server || *local->hash != server->hash);
        return FileState{CheckedOutByMe{modified}};
      }
      return FileState{LockedByMeElsewhere{lock->device_name}};
    }
    return FileState{LockedByOther{lock->holder, lock->holder_display_name}};
  }
  if (!local) return NoState{};
  if (!server) return Untracked{local};
  if (!local->hash || *local->hash == server->hash) return NoState{};
  const auto* base = find_in(in.base, path);
  if (!base) return FileState{Modified{}};
  if (base->hash == *local->hash) return FileState{Outdated{server->revision, false}};
  if (base->hash == server->hash) return FileState{Modified{}};
  return FileState{Outdated{server->revision, true}};
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool same_folded(std::string_view a, std::string_view b) {
  if (is_ascii(a) && is_ascii(b)) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
  }
  return protocol::names::fold_segment(a) == protocol::names::fold_segment(b);
}

// Whether `other` can name a prefix that clashes with one of `path`'s: only a path whose first
// segment spelled differently from `path`'s folds to the same key adds a spelling under one of
// `path`'s keys.
bool may_clash(std::string_view path, std::string_view other) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t a_end = std::min(path.find('/', start), path.size());
    const std::size_t b_end = std::min(other.find('/', start), other.size());
    const std::string_view a = path.substr(start, a_end - start);
    const std::string_view b = other.substr(start, b_end - start);
    if (a != b) return same_folded(a, b);
    if (a_end == path.size() || b_end == other.size()) return false;
    start = a_end + 1;
  }
}

// The spellings that the clash test of the untracked paths reads: every server and local path, in
// that order, or, for a few untracked paths, only those that can clash with one of them (the
// others add nothing under their keys, so every answer stays the same).
protocol::names::FoldIndex clash_index(const CompareInputs& in,
                                       const std::vector<std::pair<std::string_view, const LocalFile*>>& untracked) {
  constexpr std::size_t kFiltered = 32;
  protocol::names::FoldIndex folds;
  auto add = [&](std::string_view path) {
    if (untracked.size() > kFiltered || std::any_of(untracked.begin(), untracked.end(), [&](const auto& u) {
          return u.first == path || may_clash(u.first, path);
        }))
      folds.insert(path);
  };
  for (const auto& [path, f] : in.server_files) add(path);
  for (const auto& [path, f] : in.local_files) add(path);
  return folds;
}

bool is_mine_here(const ServerLock& lock, std::string_view handle, std::string_view device_id) {
  return is_users(lock.holder, handle) && lock.device == device_id;
}

}  // namespace

std::string_view wire_tag(const FileState& state) {
  static constexpr std::string_view kTags[] = {
      "modified",     "outdated",        "checkedOutByMe", "lockedByOther", "lockedByMeElsewhere",
      "markedForAdd", "markedForDelete", "notAdded",       "namingIssue",   "movedHere",
      "movedAway"};
  return kTags[state.index()];
}

bool is_users(std::string_view holder, std::string_view handle) {
  if (holder.size() != handle.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < holder.size(); ++i) {
    if (lower(holder[i]) != lower(handle[i])) return false;
  }
  return true;
}

PathVerdict path_state(std::string_view path, const CompareInputs& in) {
  return verdict(find_in(in.local_files, path), find_in(in.server_files, path), find_in(in.locks, path), path, in);
}

std::optional<BlockedBy> move_blocked_by(const ServerLocks& locks, std::string_view source, std::string_view handle,
                                         std::string_view device_id) {
  const auto* lock = find_in(locks, source);
  if (!lock || is_mine_here(*lock, handle, device_id)) return std::nullopt;
  return BlockedBy{lock->holder, lock->holder_display_name};
}

CompareResult compare_states(const CompareInputs& in) {
  const Changelist& cl = in.changelist;
  // The few paths named only by locks and the changelist, merged below with the two big maps.
  std::vector<std::string_view> extras;
  for (const auto& [path, lock] : in.locks) extras.push_back(path);
  for (const auto& path : cl.del) extras.push_back(path);
  for (const auto& [to, move] : cl.moves) {
    extras.push_back(to);
    extras.push_back(move.from);
  }
  std::sort(extras.begin(), extras.end());
  extras.erase(std::unique(extras.begin(), extras.end()), extras.end());

  std::vector<std::string_view> unmoved;
  std::vector<std::pair<std::string_view, std::string_view>> lost;  // (target, from)
  // Moves whose file is gone from the target while a new file marked for add sits at the source.
  std::vector<std::pair<std::string_view, std::string_view>> added_at_source;  // (target, from)
  std::set<std::string_view> lost_from;
  std::map<std::string_view, std::string_view> moved_away;  // from -> target
  // The file at a source holds other content than the base has there: the moved file put back by hand
  // (or a file whose content is not known yet) is the moved file back, even while marked for add.
  auto holds_new_content = [&](std::string_view from) {
    const auto* local = find_in(in.local_files, from);
    const auto* base = find_in(in.base, from);
    return local && local->hash && base && *local->hash != base->hash;
  };
  for (const auto& [to, move] : cl.moves) {
    const bool to_here = in.local_files.contains(to);
    // A source another recorded move has filled holds that move's file, not its own: it is not back.
    const bool from_here = in.local_files.contains(move.from) && !cl.moves.contains(move.from);
    if (!to_here && from_here && cl.add.contains(move.from) && holds_new_content(move.from)) {
      added_at_source.emplace_back(to, move.from);
    } else if (!to_here && from_here) {
      unmoved.push_back(to);
    } else if (!to_here && !from_here) {
      lost.emplace_back(to, move.from);
      lost_from.insert(move.from);
    } else {
      moved_away.emplace(move.from, to);
    }
  }

  CompareResult result;
  std::vector<movedetect::MoveCandidate> candidates;
  std::vector<std::pair<std::string_view, const LocalFile*>> untracked;  // in byte order
  auto put = [&](std::string_view path, FileState state) {
    result.states.insert_or_assign(std::string(path), std::move(state));
  };

  auto visit = [&](std::string_view p, const LocalFile* local, const ServerFile* server) {
    if (auto move = cl.moves.find(p); move != cl.moves.end() && local) {
      put(p, MovedHere{move->second.from, move->second.detected,
                       move_blocked_by(in.locks, move->second.from, in.handle, in.device_id)});
      return;
    }
    auto away = moved_away.find(p);
    if (away != moved_away.end() && !local) {
      put(p, MovedAway{std::string(away->second)});
      return;
    }
    if (cl.del.contains(p)) {
      put(p, MarkedForDelete{});
      return;
    }
    if (away != moved_away.end() && cl.add.contains(p)) {
      put(p, MarkedForAdd{});
      return;
    }
    const ServerLock* lock = in.locks.empty() ? nullptr : find_in(in.locks, p);
    auto v = verdict(local, server, lock, p, in);
    if (auto* decided = std::get_if<FileState>(&v)) {
      put(p, std::move(*decided));
      return;
    }
    if (!std::holds_alternative<Untracked>(v)) return;
    if (in.ignore_rules.is_ignored(p)) return;
    if (auto reason = protocol::names::check_windows_name(p)) {
      put(p, NamingIssue{std::move(*reason)});
      return;
    }
    untracked.push_back({p, local});  // its clash test waits for the whole list
  };

  std::vector<std::string_view> vanished;  // in byte order
  // One ordered walk over the union of the server files, the local files and the extras.
  auto s = in.server_files.begin();
  auto l = in.local_files.begin();
  auto e = extras.begin();
  while (s != in.server_files.end() || l != in.local_files.end() || e != extras.end()) {
    std::string_view p;
    bool first = true;
    auto consider = [&](std::string_view candidate) {
      if (first || local_db::key_before(candidate, p)) p = candidate;
      first = false;
    };
    if (s != in.server_files.end()) consider(s->first);
    if (l != in.local_files.end()) consider(l->first);
    if (e != extras.end()) consider(*e);
    const ServerFile* server = nullptr;
    const LocalFile* local = nullptr;
    if (s != in.server_files.end() && local_db::same_key(s->first, p)) server = &(s++)->second;
    if (l != in.local_files.end() && local_db::same_key(l->first, p)) local = &(l++)->second;
    if (e != extras.end() && *e == p) ++e;
    visit(p, local, server);
    // A server file with a base version but no local file vanished, unless something accounts for it.
    if (server && !local && in.base.contains(p) && !cl.del.contains(p) && !moved_away.contains(p) &&
        !lost_from.contains(p))
      vanished.push_back(p);
  }
  if (!untracked.empty()) {
    const auto folds = clash_index(in, untracked);
    for (const auto& [p, local] : untracked) {
      if (auto reason = folds.find_clash(p)) {
        put(p, NamingIssue{std::move(*reason)});
      } else if (cl.add.contains(p)) {
        put(p, MarkedForAdd{});
      } else {
        put(p, NotAdded{});
        candidates.push_back({std::string(p), local->hash});
      }
    }
  }
  for (auto path : vanished) put(path, MarkedForDelete{});
  std::vector<movedetect::MoveCandidate> gone;
  for (auto path : vanished) gone.push_back({std::string(path), in.base.find(path)->second.hash});
  result.detected_moves = movedetect::detect_moves(gone, candidates);
  std::set<std::string_view> moved_from;
  for (const auto& move : result.detected_moves) moved_from.insert(move.from);
  for (auto path : vanished) {
    if (!moved_from.contains(path)) result.vanished.emplace_back(path);
  }
  for (const auto& move : result.detected_moves) {
    put(move.to, MovedHere{move.from, true, move_blocked_by(in.locks, move.from, in.handle, in.device_id)});
    put(move.from, MovedAway{move.to});
  }
  // The one not-added file holding the content the base has for `from`, if there is exactly one.
  auto new_place = [&](std::string_view to, std::string_view from) -> std::optional<std::string> {
    const auto* base = find_in(in.base, from);
    if (!base) return std::nullopt;
    const std::string* only = nullptr;
    int found = 0;
    for (const auto& candidate : candidates) {
      if (candidate.hash && *candidate.hash == base->hash && candidate.path != to) {
        only = &candidate.path;
        ++found;
      }
    }
    if (found != 1) return std::nullopt;
    return *only;
  };
  for (const auto& [to, from] : lost)
    result.lost_moves.push_back(LostMove{std::string(to), std::string(from), new_place(to, from)});
  // The file added at a move's old place is a new one, not the moved file back: when the moved file
  // is found at a new place the move follows it and the add stays; otherwise the move is undone.
  for (const auto& [to, from] : added_at_source) {
    if (auto found = new_place(to, from)) {
      result.lost_moves.push_back(LostMove{std::string(to), std::string(from), std::move(found)});
    } else {
      unmoved.push_back(to);
    }
  }
  std::stable_sort(result.lost_moves.begin(), result.lost_moves.end(),
                   [](const LostMove& a, const LostMove& b) { return a.to < b.to; });
  std::sort(unmoved.begin(), unmoved.end());
  for (auto path : unmoved) result.unmoved_targets.emplace_back(path);
  return result;
}

std::optional<CompareResult> compare_states_for(const CompareInputs& in, const CompareResult& previous,
                                                const LocalFiles& previous_files, const PathSet& paths) {
  const bool pending = !previous.vanished.empty() || !previous.detected_moves.empty() || !previous.lost_moves.empty() ||
                       !previous.unmoved_targets.empty();
  CompareResult result = previous;
  const auto& cl = in.changelist;
  for (const auto& p : paths) {
    const auto* before = find_in(previous_files, p);
    const auto* now = find_in(in.local_files, p);
    if (!before && !now) continue;
    if (!before || !now) return std::nullopt;
    if (*before == *now) continue;
    if (cl.del.contains(p) || cl.add.contains(p) || cl.moves.contains(p)) return std::nullopt;
    for (const auto& [to, move] : cl.moves) {
      if (move.from == p) return std::nullopt;
    }
    auto v = path_state(p, in);
    if (std::holds_alternative<NoState>(v)) {
      result.states.erase(p);
    } else if (auto* decided = std::get_if<FileState>(&v)) {
      result.states.insert_or_assign(p, std::move(*decided));
    } else if (pending) {
      return std::nullopt;
    }
  }
  return result;
}

}  // namespace norvane::workspace
