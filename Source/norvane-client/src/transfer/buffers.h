// Chunk buffers for downloads, from one pool shared by every pull of the process. At most
// kBuffersInFlight exist at once, so the chunk bytes held never pass kBuffersInFlight x kMaxChunk; a
// download waits for a free one. A buffer let go keeps its memory for the next chunk while a pull runs:
// a fresh buffer costs a page fault per page on first touch.
//
// Whoever holds a buffer never waits for a second one, so every holder can finish and the pool never
// deadlocks. Safe from any thread.
#pragma once

#include "async.h"
#include "content.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace norvane::transfer {

inline constexpr std::size_t kBuffersInFlight = 16;

// One chunk's buffer: room for kMaxChunk bytes, beginning on a 4096-byte boundary, and a block more so
// the bytes can be moved to line up with their place in a file; `size` of them hold the chunk.
class ChunkBuffer {
 public:
  ChunkBuffer() = default;
  ChunkBuffer(ChunkBuffer&& o) noexcept;
  ChunkBuffer& operator=(ChunkBuffer&& o) noexcept;
  ~ChunkBuffer();

  static constexpr std::size_t capacity() { return protocol::content::kMaxChunk; }
  static constexpr std::size_t kBlock = 4096;
  static constexpr std::size_t mapped_size() { return capacity() + kBlock; }
  std::uint8_t* data() const { return data_ + start_; }
  std::size_t size() const { return size_; }
  void set_size(std::size_t size) { size_ = size; }
  protocol::content::ByteView bytes() const { return {data(), size_}; }
  explicit operator bool() const { return data_ != nullptr; }
  // Moves the bytes to begin `start` (below kBlock) bytes past a block boundary.
  void shift_to(std::size_t start);

 private:
  friend async::Task<ChunkBuffer> take_chunk_buffer();
  explicit ChunkBuffer(std::uint8_t* data) : data_(data) {}
  std::uint8_t* data_ = nullptr;
  std::size_t start_ = 0;
  std::size_t size_ = 0;
};

// A free buffer of the pool, once one is.
async::Task<ChunkBuffer> take_chunk_buffer();

// Buffers handed out and not yet let go; for tests.
std::size_t chunk_buffers_in_use();

// Held by each running pull; when the last one ends, the kept buffers' memory is let go.
class ChunkBufferUse {
 public:
  ChunkBufferUse();
  ~ChunkBufferUse();
  ChunkBufferUse(const ChunkBufferUse&) = delete;
  ChunkBufferUse& operator=(const ChunkBufferUse&) = delete;
};

}  // namespace norvane::transfer
