#include "scan/kept_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace norvane::scan {
namespace {

using namespace std::chrono_literals;

// A pool of the tests' own; never destroyed, as the shared one is not (its threads wait on it).
KeptThreads& fresh_pool() {
  return *new KeptThreads;
}

// Holds jobs until opened, and tells how many are held at once. Opening waits for them to leave.
class Gate {
 public:
  ~Gate() { open(); }
  void pass() {
    std::unique_lock lock(mutex_);
    ++inside_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --inside_;
    changed_.notify_all();
  }
  bool wait_for_inside(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return inside_ >= n; });
  }
  void open() {
    std::unique_lock lock(mutex_);
    open_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return inside_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  bool open_ = false;
};

TEST(KeptThreads, ThreadsKeptFreeTakeTheNextJobsWithoutStartingMore) {
  KeptThreads& pool = fresh_pool();
  pool.keep_free(3);
  EXPECT_EQ(pool.threads(), 3u);
  pool.keep_free(2);  // as many free already
  EXPECT_EQ(pool.threads(), 3u);

  Gate gate;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.run([&] { gate.pass(); }));
  ASSERT_TRUE(gate.wait_for_inside(3)) << "each job has a thread of its own at once";
  EXPECT_EQ(pool.threads(), 3u);

  // All three are busy: one more job starts one more thread.
  Gate next;
  ASSERT_TRUE(pool.run([&] { next.pass(); }));
  ASSERT_TRUE(next.wait_for_inside(1));
  EXPECT_EQ(pool.threads(), 4u);
  gate.open();
  next.open();
}

TEST(KeptThreads, KeepingFreeStopsAtTheMostKept) {
  KeptThreads& pool = fresh_pool();
  pool.keep_free(KeptThreads::kMost + 5);
  EXPECT_EQ(pool.threads(), KeptThreads::kMost);
}

TEST(KeptJob, RunsBesideAndIsWaitedForWhenItGoes) {
  KeptThreads& pool = fresh_pool();
  std::atomic<int> ran = 0;
  {
    KeptJob job(
        [&] {
          std::this_thread::sleep_for(20ms);
          ++ran;
        },
        pool);
    EXPECT_TRUE(job.started());
  }
  EXPECT_EQ(ran, 1) << "the job's end is waited for";

  KeptJob again([&] { ++ran; }, pool);
  again.wait();
  again.wait();  // once ended, at once
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(pool.threads(), 1u) << "the second job took the thread the first left free";
}

TEST(KeptJob, TakesAThreadOfItsOwnWhenEveryKeptOneIsBusy) {
  KeptThreads& pool = fresh_pool();
  Gate busy;
  for (std::size_t i = 0; i < KeptThreads::kMost; ++i) ASSERT_TRUE(pool.run([&] { busy.pass(); }));
  ASSERT_TRUE(busy.wait_for_inside(static_cast<int>(KeptThreads::kMost)));
  ASSERT_FALSE(pool.run([] {}));

  std::atomic<bool> ran = false;
  {
    KeptJob job([&] { ran = true; }, pool);
    EXPECT_TRUE(job.started());
  }
  EXPECT_TRUE(ran);
  busy.open();
}

}  // namespace
}  // namespace norvane::scan
