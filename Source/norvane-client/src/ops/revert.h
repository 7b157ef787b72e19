// Revert: undoes pending work on paths: server versions back, moves undone, adds and deletes
// unmarked, check-outs released. Without force no file's own edits are thrown away.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ops/ops.h"

namespace norvane::ops::revert {

using Move = std::pair<std::string, std::string>;  // (source, target)

struct RevertResult {
  std::vector<std::string> released;
  std::vector<std::string> restored;
  std::vector<std::string> reverted;
  std::vector<std::string> skipped;
  std::vector<std::string> unmarked_add;
  std::vector<std::string> read_only_failed;
  std::vector<std::string> discarded;
  std::vector<Move> moved_back;
  bool operator==(const RevertResult&) const = default;
};

// For each path the server lists whose file here already holds the server's content: fetched[path].
void plan_restores(const std::vector<std::string>& paths, const StatesSnapshot& snapshot,
                   std::map<std::string, Fetched, std::less<>>& fetched);

// Runs once the revert has its session, before its first step on disk; for tests, which change the
// workspace meanwhile. Empty: none.
void set_before_disk_steps_observer(std::function<void()> observer);

// None when there is nothing to revert.
async::Task<OpResult<std::optional<RevertResult>>> revert(WorkspaceState& ws, std::vector<std::string> paths,
                                                          bool force);

}  // namespace norvane::ops::revert
