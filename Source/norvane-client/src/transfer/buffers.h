// Chunk buffers kept for reuse while pulls run: a fresh buffer costs a page fault per page on first
// touch, a returned one keeps its memory for the next chunk. Safe from any thread.
#pragma once

#include "content.h"

#include <cstddef>

namespace norvane::transfer {

using Bytes = protocol::content::Bytes;

// An empty buffer, with the memory of one given back earlier when there is one.
Bytes take_chunk_buffer();
// Keeps the buffer's memory for the next chunk while a pull runs and fewer than kKeptBuffers are kept.
void give_back_chunk_buffer(Bytes bytes);

inline constexpr std::size_t kKeptBuffers = 8;

// Held by each running pull; when the last one ends, the kept buffers are let go.
class ChunkBufferUse {
 public:
  ChunkBufferUse();
  ~ChunkBufferUse();
  ChunkBufferUse(const ChunkBufferUse&) = delete;
  ChunkBufferUse& operator=(const ChunkBufferUse&) = delete;
};

}  // namespace norvane::transfer
