// Pull: brings the workspace up to date with the server's files.
#pragma once

#include <cstdint>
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

async::Task<OpResult<PullResult>> pull(WorkspaceState& ws, std::vector<std::string> paths, bool force);

}  // namespace norvane::ops::pull
