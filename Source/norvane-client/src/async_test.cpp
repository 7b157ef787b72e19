/*
 * Tests the task mutex, the wait list, the blocking pool and the replaceable clock from ordinary
 * threads. Where several tasks must wait at once they are spawned and report back through
 * promises; elsewhere `block_on` brings one task's result or exception to the test. Contention is
 * set up first, by a held lock or a condition that is never ready, and then a release or wake
 * shows who goes on. Coroutine lambdas capture nothing and take their state as parameters, because
 * the frame keeps its parameters while a temporary closure would be gone at the first suspension.
 */
#include "async.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace norvane::async {
namespace {

TEST(AsyncMutex, HoldersNeverOverlapAcrossWaitsAndWaitersGoInOrder) {
  AsyncMutex m;
  std::atomic<int> inside{0}, most{0};
  std::mutex order_m;
  std::vector<int> order;
  auto held = *m.try_lock();  // everybody queues behind this
  std::vector<std::future<void>> done;
  for (int i = 0; i < 8; ++i) {
    auto p = std::make_shared<std::promise<void>>();
    auto started = std::make_shared<std::promise<void>>();
    done.push_back(p->get_future());
    auto running = started->get_future();
    auto task = [](AsyncMutex& m, int i, std::atomic<int>& inside, std::atomic<int>& most, std::mutex& om,
                   std::vector<int>& order, std::shared_ptr<std::promise<void>> p,
                   std::shared_ptr<std::promise<void>> started) -> Task<void> {
      auto locking = m.lock();
      // `lock()` has only built a task that has not begun; the place in the queue is taken inside
      // the `co_await` below. So this signal proves that the task runs, not that it waits, hence
      // the test's short pause after it.
      started->set_value();
      auto g = co_await std::move(locking);
      int now = ++inside;
      most = std::max(most.load(), now);
      {
        std::lock_guard lock(om);
        order.push_back(i);
      }
      // Suspends with the lock held, so a second holder would have time to show up in `inside`.
      auto pause = sleep_for(std::chrono::milliseconds(5));
      co_await std::move(pause);
      --inside;
      // Released before the promise is set: once every future is ready, the final `try_lock` must
      // find the mutex free.
      g.release();
      p->set_value();
    }(m, i, inside, most, order_m, order, p, started);
    spawn(std::move(task));
    running.get();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // it queues right after starting: keep this order
  }
  EXPECT_FALSE(m.try_lock());
  held.release();
  for (auto& d : done) d.get();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, ACancelledWaitGivesUpItsPlace) {
  AsyncMutex m;
  auto held = *m.try_lock();
  bool got = block_on([](AsyncMutex& m) -> Task<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(20));
    auto locking = m.lock();
    auto waiting = t.async_wait(boost::asio::use_awaitable);
    // The timer ends first and `||` cancels the lock wait, which erases its waiter; index 0 would
    // mean that the lock was won.
    auto r = co_await (std::move(locking) || std::move(waiting));
    co_return r.index() == 0;
  }(m));
  EXPECT_FALSE(got);
  held.release();
  // With no waiter left, the release clears `locked_`. A leftover entry would have been handed the
  // lock, and this would fail.
  EXPECT_TRUE(m.try_lock());  // not handed to the waiter that gave up
}

std::size_t waiting(const Waiters& w) {
  std::size_t n = 0;
  // Choosing 0 wakes nobody, so this only reads the count under the list's mutex.
  w.wake([&](std::size_t count) -> std::size_t {
    n = count;
    return 0;
  });
  return n;
}

TEST(Waiters, WakesTheChosenNumberOldestFirstAndEndsAtOnceWhenReady) {
  Waiters w;
  block_on(w.wait([] { return true; }));  // ready: no wake needed

  std::mutex m;
  std::vector<int> order;
  std::vector<std::future<void>> done;
  // Each round spins until `i + 1` tasks wait, which fixes the list order as 0, 1, 2.
  for (int i = 0; i < 3; ++i) {
    std::promise<void> p;
    done.push_back(p.get_future());
    spawn([](Waiters w, int i, std::mutex& m, std::vector<int>& order, std::promise<void> p) -> Task<void> {
      co_await w.wait([] { return false; });
      std::lock_guard lock(m);
      order.push_back(i);
      p.set_value();
    }(w, i, m, order, std::move(p)));
    while (waiting(w) != static_cast<std::size_t>(i + 1)) std::this_thread::yield();
  }
  // Three wait, so this wakes two, tasks 0 and 1.
  w.wake([](std::size_t n) -> std::size_t { return n - 1; });
  done[0].get();
  done[1].get();
  EXPECT_EQ(done[2].wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  std::thread([w] { w.wake([](std::size_t n) -> std::size_t { return n; }); }).join();
  done[2].get();
  // The two oldest were woken together and resume on their own strands, in either order.
  ASSERT_EQ(order.size(), 3u);
  std::sort(order.begin(), order.begin() + 2);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(Waiters, ACancelledWaitLeavesTheList) {
  Waiters w;
  bool lost = false;
  block_on([](Waiters& w, bool& lost) -> Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(20));
    auto waiting = w.wait([] { return false; }, [&] { lost = true; });
    auto timeout = t.async_wait(boost::asio::use_awaitable);
    co_await (std::move(waiting) || std::move(timeout));
  }(w, lost));
  EXPECT_EQ(waiting(w), 0u);
  // The cancellation found the entry still listed and erased it, so `lost` was not called.
  EXPECT_FALSE(lost);  // no wake had chosen it
}

TEST(RunBlocking, ReturnsResultsAndRethrowsOnTheTask) {
  auto main_id = std::this_thread::get_id();
  auto id = block_on(
      []() -> Task<std::thread::id> { co_return co_await run_blocking([] { return std::this_thread::get_id(); }); }());
  EXPECT_NE(id, main_id);
  // The exception crosses two threads: stored on the pool's, rethrown in the task, then stored
  // again and rethrown here by `block_on`.
  EXPECT_THROW(block_on([]() -> Task<int> {
                 co_return co_await run_blocking([]() -> int { throw std::runtime_error("disk"); });
               }()),
               std::runtime_error);
}

// Blocking work runs side by side on as many threads as it takes, up to the pool's sixteen, though
// the pool starts with two: sixteen jobs that each wait for all the others all get through.
TEST(RunBlocking, TheThreadsGrowWithTheWorkUpToSixteen) {
  constexpr int kJobs = 16;
  std::mutex m;
  std::condition_variable all_in;
  int arrived = 0;
  auto job = [&] {
    std::unique_lock lock(m);
    ++arrived;
    all_in.notify_all();
    // Waiting gives up the mutex but keeps the pool thread. With 15 threads `arrived` would stop
    // at 15 and these waits would return false after 30 seconds.
    return all_in.wait_for(lock, std::chrono::seconds(30), [&] { return arrived == kJobs; });
  };
  std::vector<std::future<bool>> met;
  // `block_on` blocks its caller, so each job needs a calling thread of its own.
  for (int i = 0; i < kJobs; ++i)
    met.push_back(std::async(std::launch::async, [&] { return block_on(run_blocking(job)); }));
  for (auto& each : met) EXPECT_TRUE(each.get());
}

TEST(Clock, TestsCanReplaceSleeping) {
  struct Instant final : Clock {
    std::chrono::steady_clock::time_point now() override { return {}; }
    Task<void> sleep(std::chrono::milliseconds d) override {
      slept += d;
      co_return;
    }
    std::chrono::milliseconds slept{0};
  } instant;
  set_clock(&instant);
  auto start = std::chrono::steady_clock::now();
  block_on([]() -> Task<void> { co_await sleep_for(std::chrono::hours(1)); }());
  // The clock is process-wide and `instant` is a local, so it must be uninstalled before the test
  // returns.
  set_clock(nullptr);
  EXPECT_EQ(instant.slept, std::chrono::hours(1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace norvane::async
