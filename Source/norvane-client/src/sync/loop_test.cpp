// The workspace sync loop with a scripted refresh, against the test server's sessions and feed.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "store/client.h"
#include "sync/sync.h"
#include "sync/testutil.h"
#include "transfer/race.h"

namespace norvane::sync {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::eventually;
using Result = std::expected<RefreshOutcome, http::ClientError>;

Result transport() {
  return std::unexpected(http::ClientError{http::ClientError::Transport{"here", "connection refused"}});
}
Result status(std::uint16_t s) {
  return std::unexpected(http::ClientError{http::ClientError::Server{s, "No.", "", std::nullopt, {}}});
}
Result found(bool empty, bool removed = false) {
  return RefreshOutcome{empty, removed, {}};
}

// A refresh that answers from a script (then empty outcomes) and notes when and with what it ran.
struct Script {
  std::mutex m;
  std::vector<Result> results;
  std::vector<Clock::time_point> calls;
  std::vector<std::string> tokens;
  std::function<void(std::size_t)> during;
  int changes = 0;

  std::size_t count() {
    std::lock_guard l(m);
    return calls.size();
  }
  long gap(std::size_t i) {
    std::lock_guard l(m);
    return std::chrono::duration_cast<std::chrono::milliseconds>(calls[i] - calls[i - 1]).count();
  }
};

class Loop : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(s.start()); }

  SyncTarget target(FeedTimings t) {
    auto script = this->script;
    SyncTarget target{s.origin, testing::kHandle, s.p1, t, s.store, nullptr, hub ? hub : s.hub(t)};
    hub = target.hub;
    target.refresh = [script](const http::ServerClient&, std::string token) -> async::Task<Result> {
      std::size_t n;
      Result r = found(true);
      {
        std::lock_guard l(script->m);
        n = script->calls.size();
        script->calls.push_back(Clock::now());
        script->tokens.push_back(token);
        if (n < script->results.size()) r = script->results[n];
      }
      if (script->during) script->during(n);
      co_return r;
    };
    return target;
  }
  OnChange on_change() {
    return [script = script](const RefreshOutcome&) { ++script->changes; };
  }
  // Runs the loop until it ends on its own.
  SyncStep run(FeedTimings t) {
    std::promise<SyncStep> done;
    auto result = done.get_future();
    boost::asio::co_spawn(boost::asio::make_strand(async::Runtime::global().executor()),
                          run_workspace_sync(target(t), on_change()),
                          [&done](std::exception_ptr, SyncStep step) { done.set_value(step); });
    return result.get();
  }
  // Starts the loop; `stop` drops it.
  void start(FeedTimings t) {
    boost::asio::co_spawn(
        boost::asio::make_strand(async::Runtime::global().executor()),
        [](SyncTarget tg, OnChange oc, transfer::CancelToken stop,
           std::shared_ptr<std::atomic<bool>> ended) -> async::Task<void> {
          transfer::Tokens tokens{stop};
          co_await transfer::race(run_workspace_sync(std::move(tg), std::move(oc)), tokens);
          *ended = true;
        }(target(t), on_change(), stop, ended),
        boost::asio::detached);
  }
  void TearDown() override {
    stop.cancel();
    if (ended) eventually([&] { return ended->load(); }, 5s);
  }
  void hold_feed() { s.fault({{"method", "GET"}, {"path", "/api/changes"}, {"hold", true}, {"count", 0}}); }

  testing::FeedServer s;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<FeedHub> hub;
  transfer::CancelToken stop;
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

// Notes the length of every sleep begun and sleeps it on the real clock. It outlives every test, as a
// task that began a sleep may still run after its test.
struct CountingClock final : async::Clock {
  async::Clock& real = async::clock();
  std::mutex m;
  std::vector<std::chrono::milliseconds> sleeps;

  std::chrono::steady_clock::time_point now() override { return real.now(); }
  async::Task<void> sleep(std::chrono::milliseconds d) override {
    {
      std::lock_guard l(m);
      sleeps.push_back(d);
    }
    return real.sleep(d);
  }
  long begun(std::chrono::milliseconds d) {
    std::lock_guard l(m);
    return std::count(sleeps.begin(), sleeps.end(), d);
  }
  static CountingClock& installed() {
    static CountingClock clock;
    {
      std::lock_guard l(clock.m);
      clock.sleeps.clear();
    }
    async::set_clock(&clock);
    return clock;
  }
};

FeedTimings offline(std::chrono::milliseconds period) {
  FeedTimings t;
  t.offline_refresh = period;
  t.max_retry_delay = 2s;
  return t;
}

TEST_F(Loop, RetryDelaysGrowAndASuccessSetsThemBack) {
  hold_feed();
  script->results = {transport(), transport(), found(true), transport(), found(true)};
  start(offline(200ms));
  ASSERT_TRUE(eventually([&] { return script->count() >= 5; }, 5s));
  auto within = [](long v, long lo, long hi) { return v >= lo && v <= hi; };
  EXPECT_TRUE(within(script->gap(1), 240, 450)) << script->gap(1);
  EXPECT_TRUE(within(script->gap(2), 490, 800)) << script->gap(2);
  EXPECT_TRUE(within(script->gap(3), 190, 450)) << script->gap(3);  // the offline period
  EXPECT_TRUE(within(script->gap(4), 240, 450)) << script->gap(4);
  EXPECT_EQ(script->changes, 0);  // empty outcomes are not reported
}

TEST_F(Loop, Each401GetsOneImmediatePassWithAReplacedSession) {
  hold_feed();
  script->results = {status(401), found(false), status(401), status(401)};
  script->during = [this](std::size_t n) {
    if (n == 1) hub->notify_project(s.p1);  // let the third pass follow at once
  };
  CountingClock& clock = CountingClock::installed();
  EXPECT_EQ(run(offline(5s)), SyncStep::SignedOut);
  async::set_clock(nullptr);
  ASSERT_EQ(script->count(), 4u);
  // The pass after each 401 followed at once: no retry delay began, and the one wait (after the second
  // pass) was the period's, which the wake ended.
  EXPECT_EQ(clock.begun(kFirstRetryDelay), 0);
  EXPECT_EQ(clock.begun(5s), 1);
  EXPECT_NE(script->tokens[0], script->tokens[1]);
  EXPECT_NE(script->tokens[2], script->tokens[3]);
  EXPECT_EQ(s.resumes(), 2);
  EXPECT_EQ(script->changes, 1);
}

TEST_F(Loop, LostAccessEndsTheLoop) {
  struct Case {
    Result result;
    int changes;
  };
  const Case cases[] = {{status(404), 0}, {status(403), 0}, {found(false, true), 1}};
  for (const auto& c : cases) {
    script = std::make_shared<Script>();
    script->results = {c.result};
    EXPECT_EQ(run(offline(5s)), SyncStep::LostAccess);
    EXPECT_EQ(script->changes, c.changes);
  }
}

TEST_F(Loop, NotSignedInEndsTheLoop) {
  auto other = store::Store::open(s.config.path() / "other");
  ASSERT_TRUE(other);
  s.store = *other;
  EXPECT_EQ(run(offline(5s)), SyncStep::SignedOut);
  EXPECT_EQ(script->count(), 0u);
}

TEST_F(Loop, AWakeDuringAPassEndsTheNextWaitOnlyForItsProject) {
  hold_feed();
  script->during = [this](std::size_t n) {
    if (n == 0) hub->notify_project(s.p1);
    if (n == 1) hub->notify_project(s.p2);
  };
  start(offline(10s));
  ASSERT_TRUE(eventually([&] { return script->count() >= 2; }, 2s));
  EXPECT_LT(script->gap(1), 200);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(script->count(), 2u);
}

TEST_F(Loop, ALiveFeedRefreshesOnWakesAndOtherwiseRarely) {
  start(offline(200ms));
  ASSERT_TRUE(eventually([&] { return hub->connected(); }, 5s));
  // The start and the "hello"; then nothing for a while, as the feed is live.
  ASSERT_TRUE(eventually([&] { return script->count() >= 2; }, 2s));
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(script->count(), 2u);
  s.touch(s.p1);
  EXPECT_TRUE(eventually([&] { return script->count() == 3; }, 2s));
  s.touch(s.p2);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(script->count(), 3u);
}

}  // namespace
}  // namespace norvane::sync
