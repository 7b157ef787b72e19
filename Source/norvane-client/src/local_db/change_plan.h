// The change entries a submit sends, worked out from a refresh's snapshot and the paths asked for,
// and the names those entries would bring to the server that other machines could not hold.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records.h"
#include "workspace/types.h"

namespace norvane::local_db {

struct ChangePlan {
  std::vector<protocol::ChangeOp> changes;  // adds, edits, deletes, renames; each group in path order
  std::vector<std::string> folders;
  std::vector<std::string> unbased_edits;
  std::vector<std::string> diverted_adds;
};

ChangePlan plan_changes(const workspace::StatesSnapshot& snapshot, const std::vector<std::string>& requested);

std::map<std::string, std::string, std::less<>> name_problems(const workspace::StatesSnapshot& snapshot,
                                                              const std::vector<protocol::ChangeOp>& changes);

// The renames among `changes` that go round in a ring (a swap of two files, or longer): the server
// applies a submit's changes one after the other, and no order of a ring's renames keeps every file, so
// none of them may be sent. Each rename's target path with the reason.
std::map<std::string, std::string, std::less<>> rename_rings(const std::vector<protocol::ChangeOp>& changes);

// The renames among `sent` onto a path that a recorded move leaves, when that move's rename is not
// sent with them: the server still has the file there and would refuse the rename. A rename onto the
// path that such a waiting rename leaves waits too. Each waiting rename's target path with the reason.
std::map<std::string, std::string, std::less<>> renames_waiting(const Changelist& changelist,
                                                                const std::vector<protocol::ChangeOp>& sent);

// The base a submit declares for a path: its base entry, else the server's current entry.
std::optional<protocol::BaseVersion> base_of(const workspace::StatesSnapshot& snapshot, std::string_view path);

}  // namespace norvane::local_db
