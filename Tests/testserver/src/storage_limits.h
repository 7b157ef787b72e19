// Storage figures of the limits and statistics answers.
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
  bool warn = false;
};
StorageFigures storage_figures(const Server& server, const State& state);

}  // namespace testserver
