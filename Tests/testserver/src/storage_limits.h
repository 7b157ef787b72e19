// Storage figures and the storage refusals uploads share.
#pragma once

#include "reply.h"
#include "state.h"

#include <cstdint>
#include <optional>

namespace testserver {

class Server;

struct StorageFigures {
  bool quota = false;  // a storage quota applies (else the disk is the limit)
  std::uint64_t used = 0, limit = 0, free = 0;
  std::uint64_t disk_free = 0;  // free bytes on the data folder's disk (or the pretended figure)
  bool warn = false;
};
StorageFigures storage_figures(const Server& server, const State& state);

// The answer to an upload of `adding` more bytes that does not fit: 507 storage-limit under a quota,
// 507 disk-full on the disk; nothing when it fits.
std::optional<Reply> storage_refusal(const Server& server, const State& state, std::uint64_t adding);

}  // namespace testserver
