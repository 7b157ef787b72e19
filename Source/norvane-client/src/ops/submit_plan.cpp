// The planning of a submit: the conflict table, the changes to send, the
// refusals of the check.
#include <algorithm>

#include <fmt/format.h>

#include "names.h"
#include "ops/ops.h"
#include "ops/submit.h"

namespace norvane::ops::submit {

// try_emplace leaves an existing entry alone, so the first reason stays, and a later call can't
// turn on its naming flag either. The order of calls in prepare() and take_refusals() thus decides
// which reason the user reads.
bool ConflictTable::add(std::string_view path, std::string reason, bool naming) {
  auto [it, inserted] = reasons_.try_emplace(std::string(path), std::move(reason));
  if (inserted && naming) naming_.insert(it->first);
  return inserted;
}

std::vector<Conflict> ConflictTable::entries() const {
  std::vector<Conflict> out;
  out.reserve(reasons_.size());
  for (const auto& [path, reason] : reasons_) out.push_back({path, reason, naming_.contains(path)});
  return out;
}

// Kinds of change are told apart by whether they have a from member. The source is a view into the
// change, which has to outlive it.
ChangePaths change_paths(const protocol::ChangeOp& change) {
  return std::visit(
      [](const auto& c) -> ChangePaths {
        if constexpr (requires { c.from; }) {
          return {c.path, std::string_view(c.from)};
        } else {
          return {c.path, std::nullopt};
        }
      },
      change);
}

// As a first reason stays, a bad name outranks a ring of renames, and both outrank a rename that
// waits. Changes held back stay in planned, but not in to_send.
Prepared prepare(const workspace::StatesSnapshot& snapshot, const std::vector<std::string>& paths,
                 const std::vector<std::string>& release_paths) {
  Prepared p;
  p.plan = local_db::plan_changes(snapshot, paths);
  const auto& states = snapshot.comparison.states;
  for (const auto& [path, state] : states) {
    const auto* outdated = std::get_if<workspace::Outdated>(&state);
    if (outdated && outdated->with_changes && path_selected(path, paths)) p.outdated_with_edits.push_back(path);
    const auto* mine = std::get_if<workspace::CheckedOutByMe>(&state);
    // A check-out of a file that isn't on disk doesn't count as an unchanged one, so it isn't
    // listed for release.
    if (mine && !mine->modified && path_selected(path, release_paths) && snapshot.scan->files.contains(path))
      p.release.push_back(path);
  }
  // outdated_with_edits and release are filled by now, so nothing_to_submit() can still explain an
  // empty plan; the conflict table stays empty.
  if (p.nothing_planned()) return p;

  // These are views into p.plan, which has to stay untouched until the last lookup below.
  std::set<std::string_view> planned;
  for (const auto& change : p.plan.changes) {
    auto path = change_paths(change).path;
    p.planned.emplace_back(path);
    planned.insert(path);
  }
  for (auto& [path, reason] : local_db::name_problems(snapshot, p.plan.changes))
    p.conflicts.add(path, std::move(reason), true);
  for (auto& [path, reason] : local_db::rename_rings(p.plan.changes)) p.conflicts.add(path, std::move(reason));
  for (const auto& change : p.plan.changes)
    if (!p.conflicts.contains(change_paths(change).path)) p.to_send.push_back(change);
  // A rename onto the old place of a move that isn't sent would find the file still there.
  const auto waiting = local_db::renames_waiting(snapshot.local.changelist, p.to_send);
  // waiting is keyed by the new path of the rename held back: with b.txt's move to e.txt left out,
  // a.txt's move to b.txt is found under b.txt.
  for (const auto& [path, reason] : waiting) p.conflicts.add(path, reason);
  std::erase_if(p.to_send, [&](const auto& c) { return waiting.contains(change_paths(c).path); });
  // An edit without a base is planned but gives no change to send, so it goes straight into the
  // table.
  for (const auto& path : p.plan.unbased_edits) {
    p.planned.push_back(path);
    planned.insert(path);
    p.conflicts.add(path, std::string(kNoBaseReason));
  }
  for (const auto& path : paths) {
    if (planned.contains(path) || p.conflicts.contains(path)) continue;
    auto it = states.find(path);
    if (it == states.end()) continue;
    if (std::holds_alternative<workspace::Outdated>(it->second)) {
      p.conflicts.add(path, std::string(kOutdatedReason));
    } else if (auto lock = describe_lock(&it->second)) {
      p.conflicts.add(path, std::move(*lock));
    }
  }
  // A named path may have got this same reason in the loop above; the second add then changes
  // nothing.
  for (const auto& path : p.outdated_with_edits) p.conflicts.add(path, std::string(kOutdatedReason));
  return p;
}

std::optional<std::string> nothing_to_submit(const Prepared& prepared, const workspace::StatesSnapshot& snapshot,
                                             const std::vector<std::string>& paths) {
  std::vector<std::string> reasons;
  if (!paths.empty()) {
    for (const auto& [path, state] : snapshot.comparison.states) {
      if (!path_selected(path, paths)) continue;
      // Outdated files with edits are left to the summary below, which names them together.
      if (const auto* o = std::get_if<workspace::Outdated>(&state); o && !o->with_changes) {
        reasons.push_back(fmt::format("{} hasn't changed here, and the server has a newer version.", path));
      } else if (const auto* l = std::get_if<workspace::LockedByOther>(&state)) {
        reasons.push_back(fmt::format("{} is checked out by {}, so you can't submit it.", path, l->holder));
      } else if (const auto* e = std::get_if<workspace::LockedByMeElsewhere>(&state)) {
        reasons.push_back(
            fmt::format("{} is checked out by you on {}, so submit it from there.", path, e->device_name));
      }
    }
  }
  if (!prepared.outdated_with_edits.empty()) reasons.push_back(outdated_summary(prepared.outdated_with_edits));
  if (reasons.empty()) return std::nullopt;
  return fmt::format("Nothing was submitted. {}", fmt::join(reasons, " "));
}

std::optional<std::size_t> match_refusal(const std::vector<protocol::ChangeOp>& changes,
                                         const protocol::Refused& refused, const std::set<std::size_t>& taken) {
  // Where a chain of moves passes through a path, the move that ends there and the move that leaves it
  // both name it. The server names a rename's source for a refusal of the version it came from, and a
  // change's own path otherwise; a change not yet refused by this check comes before one that was.
  const bool about_source = refused.code == "outdated";
  std::optional<std::size_t> best;
  int best_rank = 0;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    auto c = change_paths(changes[i]);
    const bool ends = c.path == refused.path;
    // A change without a source counts as leaving its own path, so an edit or delete fits either
    // kind of refusal.
    const bool leaves = c.from ? *c.from == refused.path : ends;
    if (!ends && !leaves) continue;
    // Ranks run from 0 to 3: being untaken weighs 2, fitting the refusal 1. With moves a.png to
    // b.png and c.png to a.png, a missing-content refusal of a.png ranks them 2 and 3, an outdated
    // one 3 and 2. Once the second move is taken, another missing-content refusal ranks them 2 and
    // 1, so the first move gets it.
    const int rank = (taken.contains(i) ? 0 : 2) + ((about_source ? leaves : ends) ? 1 : 0);
    if (!best || rank > best_rank) {
      best = i;
      best_rank = rank;
    }
  }
  return best;
}

void take_refusals(ConflictTable& conflicts, std::vector<protocol::ChangeOp>& to_send,
                   const std::vector<protocol::Refused>& refused, const workspace::StatesSnapshot& snapshot,
                   std::string_view handle, std::string_view device_id) {
  std::set<std::size_t> taken;
  for (const auto& r : refused) {
    // taken holds positions in to_send, so nothing may be erased from it until this loop is done.
    auto i = match_refusal(to_send, r, taken);
    if (!i) continue;
    taken.insert(*i);
    auto path = change_paths(to_send[*i]).path;
    bool naming = r.code == "bad-path" || r.code == "unsafe-name" || r.code == "case-only-rename";
    conflicts.add(path, explain_refusal(r, snapshot, handle, device_id), naming);
  }
  std::erase_if(to_send, [&](const auto& c) { return conflicts.contains(change_paths(c).path); });
  // A refused rename no longer leaves its old place; a rename onto that place waits for it.
  for (auto& [path, reason] : local_db::renames_waiting(snapshot.local.changelist, to_send))
    conflicts.add(path, std::move(reason));
  // Needed a second time: the renames just added to the table would otherwise still be sent.
  std::erase_if(to_send, [&](const auto& c) { return conflicts.contains(change_paths(c).path); });
}

std::string no_commit_message(const ConflictTable& conflicts, const std::optional<std::string>& last_commit_message) {
  std::vector<std::string> lines, outdated;
  for (const auto& [path, reason] : conflicts.reasons()) {
    // Outdated entries are told by their exact text, so they have to be added with kOutdatedReason
    // itself.
    if (reason == kOutdatedReason) {
      outdated.push_back(path);
    } else {
      lines.push_back(fmt::format("  {}: {}", path, reason));
    }
  }
  if (!lines.empty() && !outdated.empty())
    return fmt::format("Nothing was submitted:\n{}\n{}", fmt::join(lines, "\n"), outdated_summary(outdated));
  if (!lines.empty()) return fmt::format("Nothing was submitted:\n{}", fmt::join(lines, "\n"));
  // Reached when the table is empty or holds nothing but outdated entries; in the second case this
  // message takes the place of their summary.
  if (last_commit_message) return fmt::format("{} Nothing was submitted.", *last_commit_message);
  if (!outdated.empty()) return fmt::format("Nothing was submitted. {}", outdated_summary(outdated));
  return "Nothing was submitted, as the server accepted none of the changes.";
}

}  // namespace norvane::ops::submit
