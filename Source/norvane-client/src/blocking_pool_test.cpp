#include "blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace norvane::async {
namespace {

// Jobs that each wait at the gate until it opens; the test knows how many have arrived.
struct Gate {
  std::mutex m;
  std::condition_variable changed;
  int arrived = 0;
  int done = 0;
  bool open = false;

  auto job() {
    return [this] {
      std::unique_lock lock(m);
      ++arrived;
      changed.notify_all();
      changed.wait(lock, [&] { return open; });
      ++done;
      changed.notify_all();
    };
  }
  void wait_arrived(int n) {
    std::unique_lock lock(m);
    changed.wait(lock, [&] { return arrived >= n; });
  }
  void wait_done(int n) {
    std::unique_lock lock(m);
    changed.wait(lock, [&] { return done >= n; });
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    changed.notify_all();
  }
};

// Starts real threads, or refuses as the system does at its limit while `refuse` is set.
struct Starter {
  std::atomic<bool> refuse{false};
  std::atomic<int> refused{0};

  BlockingPool::StartThread start() {
    return [this](std::function<void()> serve) {
      if (refuse) {
        ++refused;
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      BlockingPool::start_detached(std::move(serve));
    };
  }
};

TEST(BlockingPools, ThreadsStartOnlyAsTheWorkNeedsThemUpToTheMost) {
  Starter starter;
  BlockingPool pool(2, 4, starter.start());
  EXPECT_EQ(pool.threads(), 2u);
  // Two jobs at once find the two threads started; each job more takes a thread of its own, up to four.
  Gate gate;
  pool.post(gate.job());
  pool.post(gate.job());
  gate.wait_arrived(2);
  EXPECT_EQ(pool.threads(), 2u);
  pool.post(gate.job());
  gate.wait_arrived(3);
  EXPECT_EQ(pool.threads(), 3u);
  for (int i = 0; i < 3; ++i) pool.post(gate.job());
  gate.wait_arrived(4);
  EXPECT_EQ(pool.threads(), 4u);
  {
    std::lock_guard lock(gate.m);
    EXPECT_EQ(gate.arrived, 4);  // the other two wait for a thread
  }
  gate.release();
  gate.wait_done(6);
  EXPECT_EQ(pool.threads(), 4u);
}

TEST(BlockingPools, AJobWhoseThreadIsRefusedIsDoneOnceByTheNextThreadFree) {
  Starter starter;
  auto pool = std::make_unique<BlockingPool>(2, 16, starter.start());
  Gate gate;
  pool->post(gate.job());
  pool->post(gate.job());
  gate.wait_arrived(2);

  starter.refuse = true;
  std::atomic<int> ran{0};
  pool->post([&] { ++ran; });
  EXPECT_EQ(starter.refused, 1);
  EXPECT_EQ(ran, 0);  // both threads are held at the gate
  EXPECT_EQ(pool->threads(), 2u);
  gate.release();
  pool.reset();  // the queue's jobs done, the threads ended
  EXPECT_EQ(ran, 1);
}

TEST(BlockingPools, WithNoThreadAtAllAJobRunsWhereItIsPosted) {
  Starter starter;
  starter.refuse = true;
  BlockingPool pool(2, 16, starter.start());
  EXPECT_EQ(pool.threads(), 0u);
  std::thread::id ran_on;
  pool.post([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace norvane::async
