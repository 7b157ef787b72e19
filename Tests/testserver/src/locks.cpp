/*
 * Keeps the locks in a map by path and sorts the paths of each request into outcomes. Taking and
 * releasing by exact path settle each path on its own, while an unlock by folder is all or
 * nothing. A call that adds or removes locks here raises the version once, however many paths it
 * touched, and leaves it alone when nothing changed.
 */
#include "locks.h"

#include <set>

namespace testserver {

CheckoutResult LockTable::checkout(const std::vector<std::string>& paths, const LockOwner& who,
                                   const std::function<bool(const std::string&)>& in_head, const std::string& at) {
  CheckoutResult r;
  std::set<std::string> done;
  for (const auto& p : paths) {
    // A path named twice counts once: the second mention would meet the lock just taken and land
    // in `already` too.
    if (!done.insert(p).second) continue;
    auto it = locks_.find(p);
    if (it != locks_.end()) {
      // Owners match on account and device together, so the same account on another device is a
      // conflict.
      if (it->second.owner == who)
        r.already.push_back(p);
      else
        r.conflicts.push_back(it->second);
    } else if (!in_head(p)) {
      r.missing.push_back(p);
    } else {
      locks_.emplace(p, Lock{p, who, at});
      r.locked.push_back(p);
    }
  }
  if (!r.locked.empty()) ++version_;
  return r;
}

ReleaseResult LockTable::release(const std::vector<std::string>& paths, const LockOwner& who) {
  ReleaseResult r;
  std::set<std::string> done;
  for (const auto& p : paths) {
    // A repeated path would otherwise be reported as released and then as not held.
    if (!done.insert(p).second) continue;
    auto it = locks_.find(p);
    if (it != locks_.end() && it->second.owner == who) {
      locks_.erase(it);
      r.released.push_back(p);
    } else {
      r.not_held.push_back(p);
    }
  }
  if (!r.released.empty()) ++version_;
  return r;
}

// The empty path is the project's top folder: every lock is under it.
static bool at_or_under(const std::string& lock_path, const std::string& target) {
  if (target.empty() || lock_path == target) return true;
  // The slash check keeps siblings apart: "art" covers "art/a.png" but not "artwork/a.png".
  return lock_path.size() > target.size() && lock_path.starts_with(target) && lock_path[target.size()] == '/';
}

bool LockTable::unlock(const std::vector<std::string>& paths, const std::string& account, bool admin,
                       ReleasedByHolder& released) {
  std::vector<std::string> hits;
  std::set<std::string> seen;
  for (const auto& target : paths) {
    std::string t = target;
    while (t.size() > 1 && t.ends_with('/')) t.pop_back();
    for (const auto& [path, lock] : locks_) {
      // Overlapping targets such as "art" and "art/ui" reach the same lock twice; a second hit
      // would look up an entry already erased below.
      if (!at_or_under(path, t) || !seen.insert(path).second) continue;
      // Nothing has been erased yet, so a refusal leaves the table and `released` as they were.
      if (!admin && lock.owner.account != account) return false;
      hits.push_back(path);
    }
  }
  if (!hits.empty()) ++version_;
  for (const auto& p : hits) {
    auto it = locks_.find(p);
    released[it->second.owner.account].push_back(p);
    locks_.erase(it);
  }
  return true;
}

ReleasedByHolder LockTable::release_if(const std::function<bool(const Lock&)>& pred) {
  ReleasedByHolder out;
  for (auto it = locks_.begin(); it != locks_.end();) {
    if (pred(it->second)) {
      out[it->second.owner.account].push_back(it->first);
      it = locks_.erase(it);
    } else {
      ++it;
    }
  }
  if (!out.empty()) ++version_;
  return out;
}

std::vector<std::string> LockTable::release_owned(const std::vector<std::string>& paths, const LockOwner& who) {
  return release(paths, who).released;
}

// The pointer leads into the map: it holds until that lock is erased, and a `put` on the same path
// changes what it shows.
const Lock* LockTable::find(const std::string& path) const {
  auto it = locks_.find(path);
  return it == locks_.end() ? nullptr : &it->second;
}

std::vector<Lock> LockTable::list() const {
  std::vector<Lock> out;
  for (const auto& [p, l] : locks_) out.push_back(l);
  return out;
}

std::size_t LockTable::count_if(const std::function<bool(const Lock&)>& pred) const {
  std::size_t n = 0;
  for (const auto& [p, l] : locks_) n += pred(l) ? 1 : 0;
  return n;
}

}  // namespace testserver
