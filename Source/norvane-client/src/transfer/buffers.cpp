/*
 * Hands out page-mapped chunk buffers under a process-wide cap. A taker first enters one of the
 * pool's places, waiting if none is free, and then gets memory, reused if some is kept and newly
 * mapped otherwise. Destroying the buffer returns the memory and then the place. Memory is kept
 * only while a ChunkBufferUse exists.
 */
#include "transfer/buffers.h"

#include "platform/memory.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace norvane::transfer {

namespace {

// Taken from the system and given back to it whole: memory the allocator kept after a pull would stay
// resident long after.
void free_memory(std::uint8_t* p) {
  platform::unmap_pages(p, ChunkBuffer::mapped_size());
}

struct Pool {
  async::Room places{kBuffersInFlight};
  std::mutex m;
  // Under the mutex: the memory kept for reuse, the running pulls.
  std::vector<std::uint8_t*> kept;
  std::size_t users = 0;
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: pool threads may give buffers back at exit
  return *p;
}

std::uint8_t* memory_for_place() {
  Pool& p = pool();
  std::uint8_t* m = nullptr;
  {
    std::lock_guard lock(p.m);
    if (!p.kept.empty()) {
      m = p.kept.back();
      p.kept.pop_back();
    }
  }
  if (!m) m = platform::map_pages(ChunkBuffer::mapped_size());
  // No ChunkBuffer exists yet whose destructor would leave the place, so it is left here;
  // otherwise each failed mapping would shrink the pool for good.
  if (!m) {
    p.places.leave();
    throw std::bad_alloc();
  }
  return m;
}

void give_back_memory(std::uint8_t* m) {
  Pool& p = pool();
  bool keep = false;
  {
    // The user count is read and the memory stored under one lock, so nothing can be added to
    // `kept` after the last user has emptied it.
    std::lock_guard lock(p.m);
    keep = p.users > 0;
    if (keep) p.kept.push_back(m);
  }
  if (!keep) free_memory(m);
}

}  // namespace

ChunkBuffer::ChunkBuffer(ChunkBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), start_(std::exchange(o.start_, 0)), size_(std::exchange(o.size_, 0)) {}

ChunkBuffer& ChunkBuffer::operator=(ChunkBuffer&& o) noexcept {
  if (this != &o) {
    // Takes over the old buffer, whose memory and place are let go when `gone` is destroyed at the
    // end of this block.
    ChunkBuffer gone(std::move(*this));
    data_ = std::exchange(o.data_, nullptr);
    start_ = std::exchange(o.start_, 0);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

void ChunkBuffer::shift_to(std::size_t start) {
  // The one spare block only leaves room for starts below kBlock; others are ignored. The old and
  // new ranges can overlap, hence memmove.
  if (start == start_ || start >= kBlock) return;
  std::memmove(data_ + start, data_ + start_, size_);
  start_ = start;
}

ChunkBuffer::~ChunkBuffer() {
  if (!data_) return;
  // Memory goes back before the place, so a waiter let in by leave() can already find it in
  // `kept`.
  give_back_memory(data_);
  pool().places.leave();
}

async::Task<ChunkBuffer> take_chunk_buffer() {
  auto entering = pool().places.enter();
  co_await std::move(entering);
  co_return ChunkBuffer(memory_for_place());
}

std::size_t chunk_buffers_in_use() {
  return pool().places.inside();
}

ChunkBufferUse::ChunkBufferUse() {
  Pool& p = pool();
  std::lock_guard lock(p.m);
  ++p.users;
}

ChunkBufferUse::~ChunkBufferUse() {
  Pool& p = pool();
  std::vector<std::uint8_t*> freed;
  {
    std::lock_guard lock(p.m);
    // Only the swap happens under the lock; the unmapping follows outside it, so other threads
    // aren't held up.
    if (--p.users == 0) freed.swap(p.kept);
  }
  for (auto* m : freed) free_memory(m);
}

}  // namespace norvane::transfer
