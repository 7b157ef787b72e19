/*
 * Tests the notification's single permit, first without waiting and then in fifty races of a wait
 * against a signal, and the task tracker's wait with three tasks held back by a promise.
 */
#include "daemon/server/signals.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <future>
#include <thread>

namespace norvane::daemon::server {
namespace {

TEST(Notify, KeepsOnePermitAndNeverLosesASignal) {
  Notify n;
  n.notify();
  n.notify();
  EXPECT_TRUE(n.try_take());
  EXPECT_FALSE(n.try_take());  // further signals added nothing

  // A signal reaching a wait that is being cancelled stays for the next wait, whichever side wins.
  for (int i = 0; i < 50; ++i) {
    const bool woke = async::block_on([](Notify n) -> async::Task<bool> {
      using namespace boost::asio::experimental::awaitable_operators;
      auto waiting = n.wait();
      auto signalling = [](Notify n) -> async::Task<void> {
        n.notify();
        co_return;
      }(n);
      // The operator cancels the side that loses, so the signal can reach a wait that is already
      // being cancelled.
      auto r = co_await (std::move(waiting) || std::move(signalling));
      co_return r.index() == 0;
    }(n));
    // The signal either ended the wait or is still stored as a permit; the second take shows it
    // was not both.
    EXPECT_TRUE(woke || n.try_take());
    EXPECT_FALSE(n.try_take());
  }
}

TEST(TaskTracker, WaitEndsWhenTheLastTaskEnds) {
  TaskTracker tracker;
  std::promise<void> release;
  auto released = release.get_future().share();
  for (int i = 0; i < 3; ++i)
    async::spawn([](TaskTracker::Token, std::shared_future<void> f) -> async::Task<void> {
      co_await async::run_blocking([&] { f.wait(); });
    }(tracker.track(), released));
  auto waited = std::async(std::launch::async, [&] { async::block_on(tracker.wait()); });
  // The timeout shows that the wait goes on while tasks still hold their tokens.
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  release.set_value();
  waited.get();
}

}  // namespace
}  // namespace norvane::daemon::server
