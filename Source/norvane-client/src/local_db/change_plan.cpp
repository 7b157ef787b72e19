#include "local_db/change_plan.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "names.h"

namespace norvane::local_db {
namespace {

bool matches(std::string_view path, const std::vector<std::string>& requested) {
  if (requested.empty()) return true;
  for (const auto& r : requested) {
    if (r.empty() || r == path || (path.size() > r.size() && path.starts_with(r) && path[r.size()] == '/')) return true;
  }
  return false;
}

// The server applies a submit's changes one after the other, so a rename onto a path that another
// rename of the same submit leaves (b -> c, then a -> b) must come after it, or it would replace the
// file that is still there and the later rename would carry the wrong file away. Renames go in
// target-path order otherwise. A source is left by one move only and a target is reached by one, so
// the renames form chains: each is walked from its first rename to the one that leaves the end of the
// chain, and sent in reverse. A closed ring (a swap) has no such order: the submit holds it back
// (rename_rings).
void append_renames(std::vector<protocol::ChangeOp>& changes, std::vector<protocol::RenameChange> renames) {
  // Its keys view the renames' own paths, so nothing is moved out of them before the order is known.
  std::map<std::string_view, std::size_t> leaving;  // source path -> its rename
  for (std::size_t i = 0; i < renames.size(); ++i) leaving.emplace(renames[i].from, i);
  std::vector<bool> placed(renames.size(), false);
  std::vector<std::size_t> order, chain;
  order.reserve(renames.size());
  for (std::size_t first = 0; first < renames.size(); ++first) {
    if (placed[first]) continue;
    chain.assign(1, first);
    placed[first] = true;
    for (;;) {
      auto next = leaving.find(renames[chain.back()].path);
      if (next == leaving.end() || placed[next->second]) break;
      placed[next->second] = true;
      chain.push_back(next->second);
    }
    order.insert(order.end(), chain.rbegin(), chain.rend());
  }
  for (auto i : order) changes.push_back(std::move(renames[i]));
}

}  // namespace

std::optional<protocol::BaseVersion> base_of(const workspace::StatesSnapshot& snapshot, std::string_view path) {
  const auto& base = *snapshot.local.base;
  if (auto it = base.find(path); it != base.end())
    return protocol::BaseVersion{static_cast<std::uint64_t>(it->second.revision), it->second.hash};
  if (auto it = snapshot.server_files->find(path); it != snapshot.server_files->end())
    return protocol::BaseVersion{static_cast<std::uint64_t>(it->second.revision), it->second.hash};
  return std::nullopt;
}

ChangePlan plan_changes(const workspace::StatesSnapshot& snapshot, const std::vector<std::string>& requested) {
  ChangePlan plan;
  const auto& cl = snapshot.local.changelist;
  const auto& files = snapshot.scan->files;
  const auto& states = snapshot.comparison.states;
  const auto& base = *snapshot.local.base;
  std::set<std::string_view> diverted, sources;
  for (const auto& [to, move] : cl.moves) {
    sources.insert(move.from);
    if (matches(to, requested) || matches(move.from, requested)) diverted.insert(move.from);
  }
  for (const auto& path : cl.add) {
    if (!matches(path, requested)) continue;
    auto local = files.find(path);
    if (local == files.end() || !local->second.hash || !states.contains(path)) continue;
    if (diverted.contains(path)) {
      plan.diverted_adds.push_back(path);
    } else {
      plan.changes.push_back(protocol::AddChange{path, *local->second.hash, local->second.size});
    }
  }
  for (const auto& [path, state] : states) {
    if (!matches(path, requested) || cl.add.contains(path) || cl.del.contains(path) || cl.moves.contains(path))
      continue;
    if (sources.contains(path)) continue;
    const auto* checked_out = std::get_if<workspace::CheckedOutByMe>(&state);
    if (!std::holds_alternative<workspace::Modified>(state) && !(checked_out && checked_out->modified)) continue;
    auto entry = base.find(path);
    if (entry == base.end()) {
      plan.unbased_edits.push_back(path);
      continue;
    }
    auto local = files.find(path);
    if (local == files.end() || !local->second.hash) continue;
    plan.changes.push_back(protocol::EditChange{
        path, *local->second.hash, local->second.size,
        protocol::BaseVersion{static_cast<std::uint64_t>(entry->second.revision), entry->second.hash}});
  }
  for (const auto& path : cl.del) {
    if (!matches(path, requested) || !snapshot.server_files->contains(path)) continue;
    if (auto b = base_of(snapshot, path)) plan.changes.push_back(protocol::DeleteChange{path, *b});
  }
  std::vector<protocol::RenameChange> renames;
  for (const auto& [to, move] : cl.moves) {
    if (!matches(to, requested) && !matches(move.from, requested)) continue;
    auto local = files.find(to);
    auto b = base_of(snapshot, move.from);
    if (local == files.end() || !local->second.hash || !b) continue;
    // The server wants the content id at the new path even when the content is unchanged.
    renames.push_back(protocol::RenameChange{move.from, to, *local->second.hash, local->second.size, *b});
  }
  append_renames(plan.changes, std::move(renames));
  for (const auto& folder : cl.del_folders) {
    if (matches(folder, requested)) plan.folders.push_back(folder);
  }
  return plan;
}

std::map<std::string, std::string, std::less<>> name_problems(const workspace::StatesSnapshot& snapshot,
                                                              const std::vector<protocol::ChangeOp>& changes) {
  protocol::names::FoldIndex folds;
  for (const auto& [path, file] : *snapshot.server_files) folds.insert(path);
  for (const auto& [path, file] : snapshot.scan->files) folds.insert(path);
  std::map<std::string, std::string, std::less<>> problems;
  for (const auto& change : changes) {
    const std::string* path = nullptr;
    if (const auto* add = std::get_if<protocol::AddChange>(&change)) path = &add->path;
    if (const auto* rename = std::get_if<protocol::RenameChange>(&change)) path = &rename->path;
    if (!path) continue;
    std::optional<std::string> problem = protocol::names::check_windows_name(*path);
    if (!problem) problem = folds.find_clash(*path);
    if (problem) problems.insert_or_assign(*path, std::move(*problem));
  }
  return problems;
}

std::map<std::string, std::string, std::less<>> rename_rings(const std::vector<protocol::ChangeOp>& changes) {
  std::map<std::string_view, std::string_view> leaving;  // source path -> target path
  for (const auto& change : changes)
    if (const auto* rename = std::get_if<protocol::RenameChange>(&change)) leaving.emplace(rename->from, rename->path);
  std::map<std::string, std::string, std::less<>> rings;
  std::set<std::string_view> seen;
  for (const auto& [from, to] : leaving) {
    if (seen.contains(from)) continue;
    // Follow the files that leave each target; a ring comes back to where it started.
    std::vector<std::string_view> walk{from};
    seen.insert(from);
    std::string_view at = to;
    while (at != from) {
      auto next = leaving.find(at);
      if (next == leaving.end() || seen.contains(at)) break;
      seen.insert(at);
      walk.push_back(at);
      at = next->second;
    }
    if (at != from) continue;
    std::sort(walk.begin(), walk.end());
    const std::string reason =
        walk.size() == 2 ? fmt::format(
                               "{} and {} trade places, which one submit can't do: move one of them to a new name, "
                               "submit, then move it where it belongs.",
                               walk[0], walk[1])
                         : fmt::format(
                               "The moves of {} go round in a ring, which one submit can't do: move one of these "
                               "files to a new name, submit, then move it where it belongs.",
                               fmt::join(walk, ", "));
    for (auto path : walk) rings.emplace(std::string(leaving.at(path)), reason);
  }
  return rings;
}

std::map<std::string, std::string, std::less<>> renames_waiting(const Changelist& changelist,
                                                                const std::vector<protocol::ChangeOp>& sent) {
  const auto recorded = changelist.moved_paths();        // source path -> target path
  std::map<std::string_view, std::string_view> sending;  // source path -> target path, of the renames sent
  for (const auto& change : sent)
    if (const auto* rename = std::get_if<protocol::RenameChange>(&change)) sending.emplace(rename->from, rename->path);
  std::map<std::string, std::string, std::less<>> waiting;
  std::set<std::string_view> decided;  // sources of the renames looked at
  std::vector<std::string_view> walk;
  for (const auto& [from, to] : sending) {
    if (decided.contains(from)) continue;
    // Follow the renames that leave each target, up to a target no move leaves (the chain is free),
    // one whose move is not sent (the chain waits), or a rename looked at before.
    walk.assign(1, from);
    decided.insert(from);
    bool waits = false;
    for (;;) {
      const std::string_view at = sending.at(walk.back());
      if (!recorded.contains(at)) break;
      auto next = sending.find(at);
      if (next == sending.end()) {
        waits = true;
        break;
      }
      // Looked at before: its answer stands (a ring comes back to its own walk, and waits on nothing).
      if (decided.contains(at)) {
        waits = waiting.contains(next->second);
        break;
      }
      decided.insert(at);
      walk.push_back(at);
    }
    if (!waits) continue;
    for (auto source : walk) {
      const std::string_view target = sending.at(source);
      waiting.emplace(std::string(target),
                      fmt::format("{} can only move to {} together with {}'s move to {}, which this submit leaves "
                                  "out: submit both moves together.",
                                  source, target, target, recorded.at(target)));
    }
  }
  return waiting;
}

}  // namespace norvane::local_db
