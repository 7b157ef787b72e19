// Move planning: where each source goes, folders expanded to their files, the checks of each move,
// and how the moves enter the changelist.
#include "ops/moves.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "names.h"
#include "ops/ops.h"
#include "scan/scan.h"

namespace norvane::ops::moves {

namespace {

std::string_view last_segment(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string strip_slashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// Whether `map` holds a key below the folder `path`.
template <class Map>
bool has_below(const Map& map, std::string_view path) {
  std::string prefix = std::string(path) + "/";
  auto it = map.lower_bound(prefix);
  return it != map.end() && it->first.starts_with(prefix);
}

bool below(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

bool is_alias_source(const View& view, std::string_view path) {
  for (const auto& [to, from] : view.alias)
    if (from == path) return true;
  return false;
}

// The folder marked to delete that holds `path` (or is it).
const std::string* deleted_folder_of(const local_db::Changelist& cl, std::string_view path) {
  for (const auto& folder : cl.del_folders)
    if (protocol::names::is_within(path, folder)) return &folder;
  return nullptr;
}

const std::string deleted_message =
    "Can't move {}, as it's marked to delete; run 'norvane revert {}' first if "
    "you meant to keep it.";

}  // namespace

workspace::PathPairs alias_map(const workspace::PathPairs& detected, const workspace::PathPairs& remembered,
                               const local_db::ServerFiles& server, const scan::LocalFiles& local,
                               const local_db::Changelist& changelist) {
  workspace::PathPairs alias = detected;
  for (const auto& [to, from] : remembered) {
    if (server.contains(to) || local.contains(to) || changelist.moves.contains(to)) continue;
    alias.emplace(to, from);
  }
  return alias;
}

void apply_alias(std::vector<std::string>& sources, const workspace::PathPairs& alias) {
  for (auto& source : sources)
    if (auto it = alias.find(source); it != alias.end()) source = it->second;
}

bool skips_folder_test(std::string_view source, std::string_view target, const View& view) {
  auto exists = [&](std::string_view p) { return view.local.contains(p) || has_below(view.local, p); };
  if (exists(source)) return false;
  std::string inside = strip_slashes(std::string(target)) + "/" + std::string(last_segment(source));
  return !exists(inside);
}

std::expected<std::vector<MovePair>, std::string> plan_moves(const std::vector<std::string>& sources,
                                                             std::string target, bool skip_folder_test,
                                                             const View& view) {
  target = strip_slashes(std::move(target));
  if (target.empty() || sources.empty()) {
    return std::unexpected(
        std::string("Say what to move and where: 'norvane move FROM TO', or "
                    "'norvane move FILE... FOLDER' to move several files "
                    "into a folder."));
  }
  // A server file a recorded move took elsewhere is no longer in its folder: a folder whose files all
  // moved away is no folder to move into, and moving them back gives them their old name again.
  auto server_folder = [&] {
    const auto moved = view.changelist.moved_paths();
    const std::string prefix = target + "/";
    for (auto it = view.server.lower_bound(prefix); it != view.server.end() && it->first.starts_with(prefix); ++it)
      if (!moved.contains(it->first)) return true;
    return false;
  };
  bool folder = !skip_folder_test && (has_below(view.local, target) || view.is_folder(target) || server_folder());
  if (sources.size() > 1 && !folder) {
    return std::unexpected(
        fmt::format("To move several files, the last path must be the folder "
                    "to put them in, and {} isn't a folder.",
                    target));
  }
  std::vector<MovePair> planned;
  for (const auto& raw : sources) {
    std::string from = strip_slashes(raw);
    std::string to = folder ? target + "/" + std::string(last_segment(from)) : target;
    if (to == from) return std::unexpected(fmt::format("{} is already there.", from));
    if (below(to, from)) return std::unexpected(fmt::format("Can't move {} into itself.", from));
    for (const auto& earlier : planned) {
      if (earlier.to == to) {
        return std::unexpected(
            fmt::format("{} and {} would both end up at {}; move them one at a "
                        "time, or rename one first.",
                        earlier.from, from, to));
      }
    }
    planned.push_back({std::move(from), std::move(to)});
  }
  return planned;
}

std::expected<std::vector<MovePair>, std::string> expand_folders(const std::vector<MovePair>& planned, bool recorded,
                                                                 const View& view) {
  const auto& cl = view.changelist;
  const auto sources = cl.moved_paths();
  std::vector<MovePair> out;
  for (const auto& move : planned) {
    const std::string& from = move.from;
    if (view.server.contains(from) || view.local.contains(from) || cl.moves.contains(from) ||
        is_alias_source(view, from)) {
      out.push_back(move);
      continue;
    }
    std::string prefix = from + "/";
    auto new_place = [&](std::string_view p) { return move.to + "/" + std::string(p.substr(prefix.size())); };
    std::vector<std::string> found;
    auto take = [&](const std::string& p) {
      if (!p.starts_with(prefix)) return;
      if (cl.del.contains(p) && !(recorded && view.local.contains(new_place(p)))) return;
      found.push_back(p);
    };
    for (const auto& [to, entry] : cl.moves) take(to);
    // A server path a recorded move took elsewhere is no longer in the folder: its file moves under its
    // new path, or not at all. One this very move already took (the same command run again after it was
    // cut short) is still taken, so the move finds it done and goes on with the rest.
    for (auto it = view.server.lower_bound(prefix); it != view.server.end() && it->first.starts_with(prefix); ++it) {
      auto moved = sources.find(it->first);
      if (moved == sources.end() || moved->second == new_place(it->first)) take(it->first);
    }
    for (auto it = view.local.lower_bound(prefix); it != view.local.end() && it->first.starts_with(prefix); ++it)
      take(it->first);
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    if (found.empty()) {
      if (recorded && std::any_of(cl.moves.begin(), cl.moves.end(),
                                  [&](const auto& m) { return protocol::names::is_within(m.first, move.to); })) {
        continue;
      }
      bool marked = std::any_of(cl.del.begin(), cl.del.end(), [&](const auto& d) { return d.starts_with(prefix); }) ||
                    deleted_folder_of(cl, from);
      if (marked) return std::unexpected(fmt::format(fmt::runtime(deleted_message), from, shell_quote_path(from)));
      return std::unexpected(fmt::format("There's no {} in this project, on the server or on disk.", from));
    }
    for (const auto& p : found) out.push_back({p, new_place(p)});
  }
  return out;
}

std::expected<void, std::string> check_moves(const std::vector<MovePair>& moves, bool recorded, const View& view) {
  const auto& cl = view.changelist;
  protocol::names::FoldIndex folds;
  for (const auto& [path, file] : view.server) folds.insert(path);
  for (const auto& [path, file] : view.local) folds.insert(path);
  auto sources = cl.moved_paths();
  for (const auto& [from, to] : moves) {
    // A typed name can break the rules every project path keeps (a decomposed accent, a control
    // character): the scan never lists a file under it, so the move could never be submitted.
    if (auto wire = protocol::names::validate_path(to)) {
      std::string_view rule = *wire;
      if (rule.ends_with('.')) rule.remove_suffix(1);
      return std::unexpected(fmt::format("Can't move to {}: {}.", to, rule));
    }
    if (auto rule = protocol::names::check_windows_name(to))
      return std::unexpected(fmt::format("Can't move to {}: {}.", to, *rule));
    // The scan never lists a file under one of our own temporary names: the moved file would look gone,
    // its move would end as a delete, and the next pull would remove it as a left-over download.
    if (scan::is_own_temp_name(last_segment(to))) {
      return std::unexpected(
          fmt::format("Can't move to {}: Norvane keeps its own temporary files under names starting with "
                      "“.norvane-” or ending in “.norvane-part”, and never tracks them.",
                      to));
    }
    if (const auto* folder = deleted_folder_of(cl, to)) {
      return std::unexpected(
          fmt::format("Can't move {} into {}, as that folder is marked to "
                      "delete; run 'norvane revert {}' first.",
                      from, *folder, shell_quote_path(*folder)));
    }
    bool taken = (view.server.contains(to) && !sources.contains(to)) ||
                 (!recorded && !view.alias.contains(from) && view.local.contains(from) && view.local.contains(to));
    if (taken && cl.del.contains(to)) {
      return std::unexpected(
          fmt::format("Can't move {} to {} until its delete is submitted; "
                      "submit it first, or run 'norvane revert {}'.",
                      from, to, shell_quote_path(to)));
    }
    if (taken) return std::unexpected(fmt::format("Can't move {} to {}, as something is already there.", from, to));
    if (auto clash = folds.find_clash(to)) return std::unexpected(fmt::format("Can't move to {}: {}.", to, *clash));
    auto state = view.states.find(from);
    if (auto lock = describe_lock(state == view.states.end() ? nullptr : &state->second))
      return std::unexpected(fmt::format("Can't move {}, as it's {}.", from, *lock));
  }
  return {};
}

void record_moves(const std::vector<MovePair>& moves, const View& view, local_db::Changelist& changelist) {
  std::map<std::string, std::string, std::less<>> taken;
  for (const auto& [from, to] : changelist.moved_paths()) taken.emplace(from, to);
  std::set<std::string_view> alias_sources;
  for (const auto& [to, from] : view.alias) alias_sources.insert(from);
  for (const auto& [from, to] : moves) {
    auto other = taken.find(from);
    bool tracked =
        (other == taken.end() || other->second == to) && (view.server.contains(from) || alias_sources.contains(from));
    if (tracked || changelist.moves.contains(from)) {
      changelist.record_move(from, to, false);
    } else if (changelist.add.erase(from) > 0) {
      changelist.add.insert(to);
    }
  }
}

}  // namespace norvane::ops::moves
