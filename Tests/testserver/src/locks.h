// The lock table of one project: at most one lock per path, held by one account on one device.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testserver {

struct LockOwner {
  std::string account;  // the account's key (its handle as stored)
  std::string device;
  bool operator==(const LockOwner&) const = default;
};

struct Lock {
  std::string path;
  LockOwner owner;
  std::string locked_at;
};

struct CheckoutResult {
  std::vector<std::string> locked, already, missing;
  std::vector<Lock> conflicts;  // the lock met, another account's or another device's
};

struct ReleaseResult {
  std::vector<std::string> released, not_held;
};

// Locks released at once, grouped by their previous holder account (one feed event each).
using ReleasedByHolder = std::map<std::string, std::vector<std::string>>;

class LockTable {
 public:
  CheckoutResult checkout(const std::vector<std::string>& paths, const LockOwner& who,
                          const std::function<bool(const std::string&)>& in_head, const std::string& at);
  ReleaseResult release(const std::vector<std::string>& paths, const LockOwner& who);
  // Every lock at or under each path; false (and nothing released) when `who` is no
  // administrator and one of them is someone else's.
  bool unlock(const std::vector<std::string>& paths, const std::string& account, bool admin,
              ReleasedByHolder& released);
  ReleasedByHolder release_if(const std::function<bool(const Lock&)>& pred);
  // Paths of `who` among `paths` (a commit's targets and sources), released.
  std::vector<std::string> release_owned(const std::vector<std::string>& paths, const LockOwner& who);

  const Lock* find(const std::string& path) const;
  void put(Lock lock) {
    ++version_;
    locks_.insert_or_assign(lock.path, std::move(lock));
  }
  // Counts the changes to the table (the saved state writes it again when it moved).
  std::uint64_t version() const { return version_; }
  std::vector<Lock> list() const;
  std::size_t count_if(const std::function<bool(const Lock&)>& pred) const;

 private:
  std::map<std::string, Lock> locks_;
  std::uint64_t version_ = 0;
};

}  // namespace testserver
