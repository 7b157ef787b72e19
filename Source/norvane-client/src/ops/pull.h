// Pull: brings the workspace up to date with the server's files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ops/ops.h"

namespace norvane::ops::pull {

struct PullResult {
  std::vector<std::string> pulled;               // fetched, and removed because the server deleted them
  std::vector<std::string> skipped_checked_out;  // checked out here while the server has a newer version
  std::uint64_t up_to_date = 0;
  bool operator==(const PullResult&) const = default;
};

// Runs once the pull has its session, before its first step on disk; for tests, which change the
// workspace meanwhile. Empty: none.
void set_before_disk_steps_observer(std::function<void()> observer);

async::Task<OpResult<PullResult>> pull(WorkspaceState& ws, std::vector<std::string> paths, bool force);

}  // namespace norvane::ops::pull
