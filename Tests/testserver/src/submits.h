// Submits of one project and the rules their changes are checked by.
#pragma once

#include "history.h"
#include "locks.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testserver {

class ContentRegistry;

struct Refusal {
  std::string path, code, reason;
};

enum class SubmitState { Open, Committed, Abandoned };

struct Submit {
  std::string id;
  LockOwner author;
  std::string description;
  std::vector<Change> changes;
  SubmitState state = SubmitState::Open;
  std::uint64_t revision = 0;
};

struct CheckContext {
  const History& history;
  const LockTable& locks;
  const ContentRegistry& contents;
  bool enforce_safe_naming = true;
};

// Each change refused at most once, by the first rule it breaks.
std::vector<Refusal> check_changes(const std::vector<Change>& changes, const LockOwner& author,
                                   const CheckContext& ctx);

// Every path a commit of `changes` touches (targets and rename sources), in order, no repeats.
std::vector<std::string> touched_paths(const std::vector<Change>& changes);

class SubmitBook {
 public:
  Submit& open(std::string id, LockOwner author, std::string description);
  // Open or committed submits; abandoned ones are gone.
  Submit* find(const std::string& id);
  void abandon(const std::string& id);
  std::map<std::string, Submit>& all() { return submits_; }
  const std::map<std::string, Submit>& all() const { return submits_; }

 private:
  std::map<std::string, Submit> submits_;
};

}  // namespace testserver
