// Rollback: makes a file's content at an earlier revision its latest version on the server and brings
// it into the workspace. Unlock: takes files from whoever holds them checked out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json.h"
#include "ops/ops.h"

namespace norvane::ops::rollback {

struct RollbackResult {
  std::uint64_t revision = 0;  // the revision the server made
  bool operator==(const RollbackResult&) const = default;
};

async::Task<OpResult<RollbackResult>> rollback(WorkspaceState& ws, std::string path, std::uint64_t revision,
                                               bool force);

// The server's answer, as it came; nothing is sent without force.
async::Task<OpResult<json::Value>> unlock(WorkspaceState& ws, std::vector<std::string> paths, bool force);

}  // namespace norvane::ops::rollback
