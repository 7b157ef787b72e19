#pragma once
// Looking at many entries of one open folder at once: one status request per name, as `fstatat`
// without following a link, handed to the system together through a submission ring (io_uring)
// kept per thread, so a big folder costs a few system calls instead of one per entry. Where the
// system has no ring (old kernels, rings forbidden) each name gets a call of its own.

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

// Makes this thread's looks use one call each from now on (false) or the ring again (true); tests
// take both roads.
void use_ring_for_looks(bool use);

}  // namespace norvane::platform
