#pragma once
// Looking at many entries of one open folder: one status request per name, as `fstatat` without
// following a link. The listing threads make these calls themselves: handed to the kernel together
// through a submission ring (io_uring), the looks ran on the kernel's own workers and a walk of
// 100,000 entries on eight threads took twice as long.

#include <expected>
#include <span>
#include <system_error>
#include <vector>

#include "platform/folders.h"

namespace norvane::platform {

// `out[i]` is what a look at `names[i]` in `folder` gives (a link is reported as a Link), or its
// error.
void look_at_names(int folder, std::span<const char* const> names,
                   std::vector<std::expected<EntryInfo, std::error_code>>& out);

}  // namespace norvane::platform
