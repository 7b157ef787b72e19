// The workspace sync loop with a scripted refresh, against the test server's sessions and feed.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "async_testutil.h"
#include "store/client.h"
#include "sync/sync.h"
#include "sync/testutil.h"
#include "transfer/race.h"

namespace norvane::sync {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using async::testing::ManualClockScope;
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

FeedTimings offline(std::chrono::milliseconds period) {
  FeedTimings t;
  t.offline_refresh = period;
  t.max_retry_delay = 2s;
  return t;
}

// The loop's waits, leaving out the time-outs of the feed's reads.
std::vector<std::chrono::milliseconds> waits(const async::testing::ManualClock& clock, const FeedTimings& t) {
  std::vector<std::chrono::milliseconds> out;
  for (auto d : clock.begun())
    if (d != t.stream_timeout) out.push_back(d);
  return out;
}

TEST_F(Loop, RetryDelaysGrowAndASuccessSetsThemBack) {
  hold_feed();
  script->results = {transport(), transport(), found(true), transport(), found(true)};
  ManualClockScope manual;
  const auto timings = offline(700ms);
  start(timings);
  // Each pass follows only once the wait before it is over: 250 and 500 ms after failures, the
  // offline period after a success, and then the first delay again.
  const std::vector<std::chrono::milliseconds> expected{250ms, 500ms, 700ms, 250ms};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(manual.clock.wait_for_sleep(expected[i]));
    EXPECT_EQ(script->count(), i + 1);
    manual.clock.advance(expected[i] - 1ms);
    EXPECT_EQ(manual.clock.waiting(expected[i]), 1u);
    manual.clock.advance(1ms);
  }
  ASSERT_TRUE(manual.clock.wait_for_sleep(700ms));
  EXPECT_EQ(script->count(), 5u);
  EXPECT_EQ(waits(manual.clock, timings), (std::vector<std::chrono::milliseconds>{250ms, 500ms, 700ms, 250ms, 700ms}));
  EXPECT_EQ(script->changes, 0);  // empty outcomes are not reported
}

TEST_F(Loop, Each401GetsOneImmediatePassWithAReplacedSession) {
  hold_feed();
  script->results = {status(401), found(false), status(401), status(401)};
  script->during = [this](std::size_t n) {
    if (n == 1) hub->notify_project(s.p1);  // let the third pass follow at once
  };
  ManualClockScope manual;
  const auto timings = offline(5s);
  EXPECT_EQ(run(timings), SyncStep::SignedOut);
  ASSERT_EQ(script->count(), 4u);
  // The clock never moved. The pass after each 401 followed at once: no retry delay began, and the one
  // wait (after the second pass) was the period's, which the wake ended.
  EXPECT_EQ(waits(manual.clock, timings), std::vector<std::chrono::milliseconds>{5s});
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
  ManualClockScope manual;
  const auto timings = offline(10s);
  start(timings);
  // The second pass came with the clock standing still; the third waits for its own project's wake.
  ASSERT_TRUE(eventually([&] { return script->count() >= 2; }));
  ASSERT_TRUE(manual.clock.wait_until([](const auto& w) { return std::count(w.begin(), w.end(), 10s) == 1; }));
  EXPECT_EQ(script->count(), 2u);
  hub->notify_project(s.p1);
  ASSERT_TRUE(eventually([&] { return script->count() >= 3; }));
  ASSERT_TRUE(manual.clock.wait_until([](const auto& w) { return std::count(w.begin(), w.end(), 10s) == 1; }));
  EXPECT_EQ(script->count(), 3u);
  EXPECT_EQ(waits(manual.clock, timings), (std::vector<std::chrono::milliseconds>{10s, 10s, 10s}));
}

TEST_F(Loop, ALiveFeedRefreshesOnWakesAndOtherwiseRarely) {
  ManualClockScope manual;
  auto timings = offline(200ms);
  timings.stream_timeout = 1h;  // the live stream outlasts every period this case lets pass
  start(timings);
  ASSERT_TRUE(eventually([&] { return hub->connected(); }));
  // The start and the "hello"; then the loop waits the live period, not the offline one.
  ASSERT_TRUE(eventually([&] { return script->count() >= 2; }));
  ASSERT_TRUE(manual.clock.wait_for_sleep(kLiveRefresh));
  EXPECT_EQ(script->count(), 2u);
  EXPECT_EQ(manual.clock.waiting(timings.offline_refresh), 0u);
  // An event of its project ends the wait; one of another project doesn't.
  s.touch(s.p1);
  EXPECT_TRUE(eventually([&] { return script->count() == 3; }));
  ASSERT_TRUE(manual.clock.wait_for_sleep(kLiveRefresh));
  s.touch(s.p2);
  s.touch(s.p1);
  EXPECT_TRUE(eventually([&] { return script->count() >= 4; }));
  ASSERT_TRUE(manual.clock.wait_for_sleep(kLiveRefresh));
  EXPECT_EQ(script->count(), 4u);
  // The period alone ends a wait too.
  manual.clock.advance(kLiveRefresh);
  EXPECT_TRUE(eventually([&] { return script->count() == 5; }));
  ASSERT_TRUE(manual.clock.wait_for_sleep(kLiveRefresh));
  EXPECT_EQ(script->count(), 5u);
}

TEST_F(Loop, DroppingTheLoopEndsItWhateverItWaitsFor) {
  hold_feed();
  // After a success the loop waits for the period or a wake; after a failure it sleeps its delay.
  const Result firsts[] = {found(true), transport()};
  for (const auto& first : firsts) {
    SCOPED_TRACE(first.has_value() ? "period" : "retry delay");
    script = std::make_shared<Script>();
    script->results = {first};
    stop = transfer::CancelToken();
    ended = std::make_shared<std::atomic<bool>>(false);
    ManualClockScope manual;
    const auto timings = offline(10s);
    start(timings);
    ASSERT_TRUE(manual.clock.wait_for_sleep(first.has_value() ? 10s : kFirstRetryDelay));
    stop.cancel();
    EXPECT_TRUE(eventually([&] { return ended->load(); }));
    EXPECT_EQ(script->count(), 1u);
    hub.reset();
  }
}

}  // namespace
}  // namespace norvane::sync
