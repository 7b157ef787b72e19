// The pool of chunk buffers: its cap, the wait for a free buffer, and the reuse of memory.
#include "transfer/buffers.h"

#include "transfer/race.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace norvane::transfer {
namespace {

// Takes every place in the pool. It blocks the calling thread for each buffer, so it would hang if
// a buffer were still held elsewhere.
std::vector<ChunkBuffer> take_all() {
  std::vector<ChunkBuffer> held;
  for (std::size_t i = 0; i < kBuffersInFlight; ++i) held.push_back(async::block_on(take_chunk_buffer()));
  return held;
}

// Polls every 2 ms for up to 20 seconds, since spawned tasks finish at a time the test doesn't
// control.
template <class F>
bool eventually(F f) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(ChunkBuffers, ATakeBeyondTheCapWaitsUntilOneIsLetGoAndGetsItsMemory) {
  // Keeps the user count above zero; without it the released memory would be unmapped and the
  // address check below would have no basis.
  const ChunkBufferUse use;
  auto held = take_all();
  EXPECT_EQ(chunk_buffers_in_use(), kBuffersInFlight);
  for (const auto& b : held) {
    ASSERT_TRUE(b);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % 4096, 0u);
  }
  std::atomic<std::uint8_t*> got{nullptr};
  // The atomic is passed as a parameter, not captured: the coroutine outlives the temporary
  // lambda, and captures would go with it.
  async::spawn([](std::atomic<std::uint8_t*>& out) -> async::Task<void> {
    auto take = take_chunk_buffer();
    ChunkBuffer b = co_await std::move(take);
    out = b.data();
  }(got));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(got.load(), nullptr);
  // Read before pop_back destroys the buffer.
  std::uint8_t* const freed = held.back().data();
  held.pop_back();
  ASSERT_TRUE(eventually([&] { return got.load() != nullptr; }));
  EXPECT_EQ(got.load(), freed);  // kept while a pull runs, not faulted in again
  // The task's own buffer goes when its coroutine ends, perhaps after `held` is cleared, so the
  // count is polled.
  held.clear();
  EXPECT_TRUE(eventually([] { return chunk_buffers_in_use() == 0; }));
}

// Two tasks wait on a full pool and the first is cancelled. Had its wait kept a claim on a place,
// the single buffer released later would never reach the second.
TEST(ChunkBuffers, ACancelledWaitTakesNoPlaceAndTheNextWaiterGetsIt) {
  auto held = take_all();
  CancelToken token;
  std::atomic<int> cancelled{0}, served{0};
  async::spawn([](CancelToken t, std::atomic<int>& out) -> async::Task<void> {
    auto op = race(take_chunk_buffer(), {t});
    auto r = co_await std::move(op);
    if (!r) out = 1;
  }(token, cancelled));
  async::spawn([](std::atomic<int>& out) -> async::Task<void> {
    auto take = take_chunk_buffer();
    ChunkBuffer b = co_await std::move(take);
    out = 1;
  }(served));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  token.cancel();
  ASSERT_TRUE(eventually([&] { return cancelled.load() == 1; }));
  // Cancelling frees no buffer: all are still in `held`, so the second task must still be waiting.
  EXPECT_EQ(served.load(), 0);
  held.pop_back();
  EXPECT_TRUE(eventually([&] { return served.load() == 1; }));
  held.clear();
  EXPECT_TRUE(eventually([] { return chunk_buffers_in_use() == 0; }));
}

TEST(ChunkBuffers, ManyTasksTakingAndLettingGoNeverHoldMoreThanTheCap) {
  constexpr int kTasks = 40, kRounds = 50;
  std::atomic<int> holding{0}, most{0}, done{0};
  for (int t = 0; t < kTasks; ++t)
    async::spawn([](std::atomic<int>& holding, std::atomic<int>& most, std::atomic<int>& done) -> async::Task<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto take = take_chunk_buffer();
        ChunkBuffer b = co_await std::move(take);
        // Counted up after the take and down before `b` is destroyed, so `holding` never exceeds
        // the buffers really held.
        const int now = ++holding;
        // Raises `most` to `now` unless it is already as high. A failed exchange reloads `seen`:
        // with now 9 and seen 7, if another task has stored 10, the loop ends.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {}
        // Holding the buffer across a sleep lets the 40 tasks pile up against the 16 places.
        co_await async::sleep_for(std::chrono::milliseconds(1));
        --holding;
      }
      ++done;
    }(holding, most, done));
  ASSERT_TRUE(eventually([&] { return done.load() == kTasks; }));
  EXPECT_LE(most.load(), static_cast<int>(kBuffersInFlight));
  // Equality also shows that the whole cap gets used, which the upper bound alone would not.
  EXPECT_EQ(most.load(), static_cast<int>(kBuffersInFlight));
  EXPECT_TRUE(eventually([] { return chunk_buffers_in_use() == 0; }));
}

}  // namespace
}  // namespace norvane::transfer
