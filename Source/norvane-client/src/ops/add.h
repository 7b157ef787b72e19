// Add: marks new local files to be added by the next submit.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ops/ops.h"

namespace norvane::ops::add {

struct AddResult {
  std::vector<std::string> paths;  // in path order
  bool operator==(const AddResult&) const = default;
};

// Marks the new files within `paths` (none named: every new file of the workspace). None when no path
// qualified.
async::Task<OpResult<std::optional<AddResult>>> add(WorkspaceState& ws, std::vector<std::string> paths);

}  // namespace norvane::ops::add
