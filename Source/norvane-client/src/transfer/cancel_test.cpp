// Cancellation tokens and the race of work against its requesters' cancellation.
#include "transfer/cancel.h"

#include "transfer/race.h"

#include <gtest/gtest.h>

#include <thread>

namespace norvane::transfer {
namespace {

TEST(Cancellation, SharedWorkIsGivenUpOnlyWhenEveryRequesterCancelled) {
  CancelToken a, b, c;
  EXPECT_FALSE(is_cancelled({}));
  a.cancel();
  b.cancel();
  EXPECT_FALSE(is_cancelled({a, b, c}));
  c.cancel();
  EXPECT_TRUE(is_cancelled({a, b, c}));
}

TEST(Cancellation, ChildrenAreSetWithTheirParent) {
  CancelToken parent;
  CancelToken child = parent.child();
  CancelToken grandchild = child.child();
  EXPECT_FALSE(grandchild.is_set());
  parent.cancel();
  EXPECT_TRUE(child.is_set());
  EXPECT_TRUE(grandchild.is_set());
  EXPECT_TRUE(parent.child().is_set());
}

TEST(Cancellation, ARaceEndsWhenTheTokensAreSetFromAnotherThread) {
  CancelToken token;
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    token.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto r = async::block_on(race(
      []() -> async::Task<int> {
        co_await async::sleep_for(std::chrono::seconds(30));
        co_return 1;
      }(),
      {token}));
  setter.join();
  EXPECT_FALSE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(Cancellation, ARaceWithoutTokensKeepsTheWorksResult) {
  auto r = async::block_on(race(
      []() -> async::Task<int> {
        co_await async::sleep_for(std::chrono::milliseconds(5));
        co_return 7;
      }(),
      {}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 7);
}

}  // namespace
}  // namespace norvane::transfer
