// Check-out: locks files on the server for this user and device and makes them writable, bringing
// in newer versions that can be taken without losing work here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ops/ops.h"

namespace norvane::ops::checkout {

struct CheckoutConflict {
  std::string path;
  std::string username;  // the holder's handle
  std::string device_name;
  bool operator==(const CheckoutConflict&) const = default;
};

struct CheckoutResult {
  std::vector<std::string> paths;  // every path now held, sorted
  std::vector<CheckoutConflict> conflicts;
  std::vector<std::string> missing;
  std::vector<std::string> outdated;  // held, newer on the server, not brought in: edited here
  bool operator==(const CheckoutResult&) const = default;
};

// None when there is nothing to check out.
async::Task<OpResult<std::optional<CheckoutResult>>> checkout(WorkspaceState& ws, std::vector<std::string> paths);

}  // namespace norvane::ops::checkout
