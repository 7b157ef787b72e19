// Cancellation tokens, the race of work against its requesters' cancellation, and rooms.
#include "transfer/cancel.h"

#include "transfer/race.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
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

// A group's members stand for the files of one transfer: one set alone leaves the others, a race on
// the members ends only when all of them are set, and the group's parent sets every one.
TEST(Cancellation, GroupMembersAreSetAloneOrWithTheGroup) {
  CancelToken parent;
  auto group = parent.group(3);
  CancelToken a = group.member(0), b = group.member(1), c = group.member(2);
  CancelToken child_of_b = b.child();
  b.cancel();
  EXPECT_FALSE(a.is_set());
  EXPECT_TRUE(b.is_set());
  EXPECT_TRUE(child_of_b.is_set());
  EXPECT_TRUE(b.child().is_set());
  EXPECT_FALSE(c.is_set());
  EXPECT_FALSE(group.whole().is_set());

  // Two members waited on: another member set, and the first of the two, wake the wait, which waits
  // on for the second.
  std::thread setter([&] {
    group.member(1).cancel();
    a.cancel();
    c.cancel();
  });
  auto r = async::block_on(race(
      []() -> async::Task<int> {
        co_await async::sleep_for(std::chrono::seconds(30));
        co_return 1;
      }(),
      {a, c}));
  setter.join();
  EXPECT_FALSE(r.has_value());
  EXPECT_FALSE(parent.is_set());

  auto other = parent.group(2);
  CancelToken first = other.member(0), child_of_first = first.child();
  parent.cancel();
  EXPECT_TRUE(first.is_set());
  EXPECT_TRUE(other.member(1).is_set());
  EXPECT_TRUE(child_of_first.is_set());
  EXPECT_TRUE(other.whole().is_set());
}

async::Task<int> at_once(int value) {
  co_return value;
}

// Work that is done before the wait on the tokens has started: the wait is cancelled before it ever
// ran, which must end the race with the work's result, not end the process.
async::Task<void> races_won_at_once(int count, std::shared_ptr<std::atomic<int>> won) {
  CancelToken never;
  for (int i = 0; i < count; ++i) {
    Tokens tokens{never};
    auto op = race(at_once(i), tokens);
    auto r = co_await std::move(op);
    if (r == i) won->fetch_add(1);
  }
}

TEST(Cancellation, RacesWonBeforeTheWaitStartedEndWithTheWork) {
  constexpr int kTasks = 8, kRaces = 400;
  auto won = std::make_shared<std::atomic<int>>(0);
  for (int t = 0; t < kTasks; ++t) async::spawn(races_won_at_once(kRaces, won));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (won->load() < kTasks * kRaces && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(won->load(), kTasks * kRaces);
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

// Tasks on every runtime thread crowd into a small room: never more inside than it holds, and it is
// full while enough of them wait.
TEST(Rooms, HoldNoMoreTasksThanTheirSizeWhateverTheThreads) {
  constexpr std::size_t kSize = 3;
  async::Room room(kSize);
  std::atomic<std::size_t> inside{0}, most{0};
  async::block_on(fan_out(200, 40, [&](std::size_t) -> async::Task<void> {
    auto entering = room.enter();
    co_await std::move(entering);
    const async::InRoom held(room);
    const auto now = ++inside;
    for (auto m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {}
    co_await async::sleep_for(std::chrono::milliseconds(1));
    --inside;
  }));
  EXPECT_EQ(most.load(), kSize);
}

// A task that gives up waiting (its requester cancelled) takes no place, and leaves none behind.
TEST(Rooms, AWaitGivenUpTakesNoPlace) {
  async::Room room(1);
  CancelToken token;
  std::atomic<bool> lost_entered{false};
  async::block_on([&]() -> async::Task<void> {
    auto entering = room.enter();
    co_await std::move(entering);
    {
      const async::InRoom held(room);
      // Named: the work's coroutine keeps a pointer to the lambda that made it.
      const auto latecomer = [&]() -> async::Task<int> {
        auto again = room.enter();
        co_await std::move(again);
        const async::InRoom late(room);
        lost_entered = true;
        co_return 1;
      };
      auto waiting = race(latecomer(), {token});
      token.cancel();
      auto r = co_await std::move(waiting);
      EXPECT_FALSE(r.has_value());
    }
    // One place, free again: one task enters at once, a second waits until it leaves.
    auto first = room.enter();
    co_await std::move(first);
    const async::InRoom held(room);
  }());
  EXPECT_FALSE(lost_entered.load());
  std::atomic<int> entered{0};
  async::block_on(fan_out(2, 2, [&](std::size_t) -> async::Task<void> {
    auto entering = room.enter();
    co_await std::move(entering);
    const async::InRoom held(room);
    EXPECT_EQ(++entered, 1);
    co_await async::sleep_for(std::chrono::milliseconds(5));
    --entered;
  }));
}

}  // namespace
}  // namespace norvane::transfer
