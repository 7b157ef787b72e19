#include "transfer/buffers.h"

#include "platform/memory.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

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
  async::Waiters waiters;
  // Under the waiters' lock: the free places, the memory kept for reuse, the running pulls.
  std::size_t free = kBuffersInFlight;
  std::vector<std::uint8_t*> kept;
  std::size_t users = 0;
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: pool threads may give buffers back at exit
  return *p;
}

// A place given back wakes the oldest waiters, as many as places are free; each takes its place itself,
// so a woken wait that was cancelled takes none.
void give_back_place() {
  Pool& p = pool();
  p.waiters.wake([&](std::size_t waiting) {
    ++p.free;
    return std::min(waiting, p.free);
  });
}

void wake_one_waiter() {
  Pool& p = pool();
  p.waiters.wake([&](std::size_t waiting) { return std::min<std::size_t>({waiting, p.free, 1}); });
}

std::uint8_t* memory_for_place() {
  Pool& p = pool();
  std::uint8_t* m = nullptr;
  p.waiters.wake([&](std::size_t) {
    if (!p.kept.empty()) {
      m = p.kept.back();
      p.kept.pop_back();
    }
    return std::size_t{0};
  });
  if (!m) m = platform::map_pages(ChunkBuffer::mapped_size());
  if (!m) {
    give_back_place();
    throw std::bad_alloc();
  }
  return m;
}

void give_back_memory(std::uint8_t* m) {
  Pool& p = pool();
  bool keep = false;
  p.waiters.wake([&](std::size_t) {
    keep = p.users > 0;
    if (keep) p.kept.push_back(m);
    return std::size_t{0};
  });
  if (!keep) free_memory(m);
}

}  // namespace

ChunkBuffer::ChunkBuffer(ChunkBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), start_(std::exchange(o.start_, 0)), size_(std::exchange(o.size_, 0)) {}

ChunkBuffer& ChunkBuffer::operator=(ChunkBuffer&& o) noexcept {
  if (this != &o) {
    ChunkBuffer gone(std::move(*this));
    data_ = std::exchange(o.data_, nullptr);
    start_ = std::exchange(o.start_, 0);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

void ChunkBuffer::shift_to(std::size_t start) {
  if (start == start_ || start >= kBlock) return;
  std::memmove(data_ + start, data_ + start_, size_);
  start_ = start;
}

ChunkBuffer::~ChunkBuffer() {
  if (!data_) return;
  give_back_memory(data_);
  give_back_place();
}

async::Task<ChunkBuffer> take_chunk_buffer() {
  namespace asio = boost::asio;
  Pool& p = pool();
  for (;;) {
    bool taken = false;
    // Under the waiters' lock.
    auto take = [&p, &taken] {
      if (p.free == 0) return false;
      --p.free;
      taken = true;
      return true;
    };
    // A wake that chose this wait after it was cancelled goes to the next waiter.
    auto lost = [] { asio::post(async::Runtime::global().executor(), wake_one_waiter); };
    auto wait = p.waiters.wait(take, lost);
    co_await std::move(wait);
    if (taken) break;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return ChunkBuffer(memory_for_place());
}

std::size_t chunk_buffers_in_use() {
  Pool& p = pool();
  std::size_t n = 0;
  p.waiters.wake([&](std::size_t) {
    n = kBuffersInFlight - p.free;
    return std::size_t{0};
  });
  return n;
}

ChunkBufferUse::ChunkBufferUse() {
  Pool& p = pool();
  p.waiters.wake([&](std::size_t) {
    ++p.users;
    return std::size_t{0};
  });
}

ChunkBufferUse::~ChunkBufferUse() {
  Pool& p = pool();
  std::vector<std::uint8_t*> freed;
  p.waiters.wake([&](std::size_t) {
    if (--p.users == 0) freed.swap(p.kept);
    return std::size_t{0};
  });
  for (auto* m : freed) free_memory(m);
}

}  // namespace norvane::transfer
