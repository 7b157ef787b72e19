// The change feed against the test server: one stream per account, wake-ups by project, and the
// reconnect rules for revoked and rejected tokens, crowded servers and streams that end at once.
#include <gtest/gtest.h>

#include "async_testutil.h"
#include "store/client.h"
#include "sync/sync.h"
#include "sync/testutil.h"

namespace norvane::sync {
namespace {

using namespace std::chrono_literals;
using async::testing::ManualClock;
using async::testing::ManualClockScope;
using testing::eventually;
using testing::wake_pending;
using testing::woken;

FeedTimings quick() {
  FeedTimings t;
  t.offline_refresh = 200ms;
  t.crowded_wait = 1500ms;
  t.max_retry_delay = 2000ms;
  t.stream_timeout = 20s;  // unlike every pause, so that a test tells them apart
  return t;
}

class Feed : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(s.start()); }
  testing::FeedServer s;
};

// The waits between connections that the feed began, leaving out the time-outs of its reads.
std::vector<std::chrono::milliseconds> pauses(const ManualClock& clock, const FeedTimings& t) {
  std::vector<std::chrono::milliseconds> out;
  for (auto d : clock.begun())
    if (d != t.stream_timeout) out.push_back(d);
  return out;
}
using Pauses = std::vector<std::chrono::milliseconds>;

TEST_F(Feed, OneStreamWakesWaitersByProject) {
  // A stream quiet for longer than its time-out is opened again; on a loaded machine that would be
  // a second stream that this case does not mean to count.
  FeedTimings timings = quick();
  timings.stream_timeout = 30s;
  auto hub = s.hub(timings);
  // The "hello" wakes the subscription there is, once; those that come later join the same stream.
  auto a1 = FeedHub::subscribe(hub, s.p1);
  ASSERT_TRUE(eventually([&] { return hub->connected(); }));
  EXPECT_TRUE(woken(a1));
  EXPECT_FALSE(wake_pending(a1));
  auto a2 = FeedHub::subscribe(hub, s.p1);
  auto b = FeedHub::subscribe(hub, s.p2);
  EXPECT_FALSE(wake_pending(a2));
  EXPECT_FALSE(wake_pending(b));
  EXPECT_TRUE(a2.connected());

  // The one event woke both waiters of its project, and by then it had woken no other.
  s.touch(s.p1);
  EXPECT_TRUE(woken(a1));
  EXPECT_TRUE(woken(a2));
  EXPECT_FALSE(wake_pending(b));
  s.touch(s.p2);
  EXPECT_TRUE(woken(b));
  EXPECT_FALSE(wake_pending(a1));
  EXPECT_EQ(s.streams().size(), 1u);
}

TEST_F(Feed, WakesDuringWorkAreKeptAndCountOnce) {
  auto hub = s.hub(quick());
  auto a = FeedHub::subscribe(hub, s.p1);
  auto later = FeedHub::subscribe(hub, s.p2);
  ASSERT_TRUE(eventually([&] { return hub->connected(); }));
  ASSERT_TRUE(woken(a));
  (void)wake_pending(later);  // the hello's, when it came after this subscription
  // Nobody waits while these arrive; once the event after them has woken its waiter, both were read.
  s.touch(s.p1);
  s.touch(s.p1);
  s.touch(s.p2);
  ASSERT_TRUE(woken(later));
  EXPECT_TRUE(wake_pending(a));
  EXPECT_FALSE(wake_pending(a));
}

TEST_F(Feed, TheLastReleaseStopsTheStreamAndASubscriptionStartsAnother) {
  auto hub = s.hub(quick());
  {
    auto a = FeedHub::subscribe(hub, s.p1);
    ASSERT_TRUE(eventually([&] { return hub->connected(); }));
  }
  EXPECT_FALSE(hub->connected());
  auto b = FeedHub::subscribe(hub, s.p2);
  ASSERT_TRUE(eventually([&] { return hub->connected(); }));
  EXPECT_EQ(s.streams().size(), 2u);
}

TEST_F(Feed, AnExpiredTokenIsReplacedOnceAndUnseen) {
  auto token = s.store->cached_session(s.origin, testing::kHandle);
  ASSERT_TRUE(token);
  auto e = s.server->control("POST", "/_control/expire", {{"token", *token}});
  ASSERT_EQ(e.status, 200) << e.body;
  auto hub = s.hub(quick());
  auto a = FeedHub::subscribe(hub, s.p1);
  ASSERT_TRUE(eventually([&] { return hub->connected(); }));
  auto streams = s.streams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0]["status"], 401);
  EXPECT_EQ(streams[1]["status"], 200);
  EXPECT_NE(streams[0]["token"], streams[1]["token"]);
  EXPECT_EQ(s.resumes(), 1);
}

TEST_F(Feed, RevokedResumesAndReconnectsAtOnce) {
  ManualClockScope manual;
  const auto timings = quick();
  auto hub = s.hub(timings);
  auto a = FeedHub::subscribe(hub, s.p1);
  ASSERT_TRUE(eventually([&] { return hub->connected(); }));
  auto token = s.store->cached_session(s.origin, testing::kHandle);
  auto e = s.server->control("POST", "/_control/expire", {{"token", *token}, {"notify", true}});
  ASSERT_EQ(e.status, 200) << e.body;
  // The clock never moved: the second connection waited for nothing.
  ASSERT_TRUE(eventually([&] { return s.streams().size() == 2 && hub->connected(); }));
  EXPECT_EQ(pauses(manual.clock, timings), Pauses{});
  auto streams = s.streams();
  EXPECT_NE(streams[0]["token"], streams[1]["token"]);
  EXPECT_EQ(s.resumes(), 1);
}

TEST_F(Feed, A401IsRetriedOnceAtOnceThenWaitsForTheDelay) {
  s.fault({{"method", "GET"}, {"path", "/api/changes"}, {"status", 401}, {"code", "not-signed-in"}, {"count", 2}});
  ManualClockScope manual;
  const auto timings = quick();
  auto hub = s.hub(timings);
  auto a = FeedHub::subscribe(hub, s.p1);
  // The second refusal is followed by the first delay, and only the delay's end opens the third.
  ASSERT_TRUE(manual.clock.wait_for_sleep(kFirstRetryDelay));
  EXPECT_EQ(s.streams().size(), 2u);
  EXPECT_EQ(pauses(manual.clock, timings), Pauses{kFirstRetryDelay});
  manual.clock.advance(kFirstRetryDelay - 1ms);
  EXPECT_EQ(manual.clock.waiting(kFirstRetryDelay), 1u);
  manual.clock.advance(1ms);
  ASSERT_TRUE(eventually([&] { return hub->connected(); }));
  auto streams = s.streams();
  ASSERT_EQ(streams.size(), 3u);
  EXPECT_EQ(streams[2]["status"], 200);
  EXPECT_EQ(s.resumes(), 1);
}

TEST_F(Feed, TooManyStreamsWaitsTheLongPauseOtherServiceErrorsDoNot) {
  const auto timings = quick();
  struct Case {
    nlohmann::json fault;
    std::chrono::milliseconds pause;
  };
  const Case cases[] = {
      {{{"status", 503}, {"code", "too-many-streams"}}, timings.crowded_wait},
      {{{"status", 503}, {"code", "busy"}}, kFirstRetryDelay},
      {{{"status", 503}}, kFirstRetryDelay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.dump());
    auto f = c.fault;
    f["method"] = "GET";
    f["path"] = "/api/changes";
    s.fault(f);
    s.server->control("DELETE", "/_control/requests");
    ManualClockScope manual;
    auto hub = s.hub(timings);
    auto a = FeedHub::subscribe(hub, s.p1);
    ASSERT_TRUE(manual.clock.wait_for_sleep(c.pause));
    EXPECT_EQ(pauses(manual.clock, timings), Pauses{c.pause});
    manual.clock.advance(c.pause - 1ms);
    EXPECT_EQ(s.streams().size(), 1u);
    EXPECT_EQ(manual.clock.waiting(c.pause), 1u);
    manual.clock.advance(1ms);
    ASSERT_TRUE(eventually([&] { return hub->connected(); }));
    EXPECT_EQ(s.streams().size(), 2u);
  }
}

TEST_F(Feed, AStreamThatEndsAfterItsHelloBacksOff) {
  // A server that says hello and closes at once, every time.
  s.fault({{"method", "GET"},
           {"path", "/api/changes"},
           {"status", 200},
           {"rawBody", "event: hello\ndata: {}\n\n"},
           {"contentType", "text/event-stream"},
           {"count", 0}});
  ManualClockScope manual;
  const auto timings = quick();
  auto hub = s.hub(timings);
  auto a = FeedHub::subscribe(hub, s.p1);
  // The delay grows from connection to connection up to its bound; a hello alone doesn't set it back.
  const Pauses expected{250ms, 500ms, 1000ms, 2000ms, 2000ms};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(manual.clock.wait_for_sleep(expected[i]));
    EXPECT_EQ(s.streams().size(), i + 1);
    EXPECT_EQ(pauses(manual.clock, timings), Pauses(expected.begin(), expected.begin() + i + 1));
    manual.clock.advance(expected[i]);
  }
}

TEST_F(Feed, ASilentStreamIsDroppedAndReopened) {
  auto a = s.server->control("POST", "/_control/files", {{"keepAliveMs", 0}});
  ASSERT_EQ(a.status, 200) << a.body;
  ManualClockScope manual;
  auto t = quick();
  t.stream_timeout = 500ms;
  auto hub = s.hub(t);
  auto sub = FeedHub::subscribe(hub, s.p1);
  // Live, and then nothing: only the read's time-out ends the stream.
  ASSERT_TRUE(eventually([&] { return hub->connected(); }));
  ASSERT_TRUE(manual.clock.wait_for_sleep(t.stream_timeout));
  manual.clock.advance(t.stream_timeout - 1ms);
  EXPECT_TRUE(hub->connected());
  manual.clock.advance(1ms);
  ASSERT_TRUE(eventually([&] { return !hub->connected(); }));
  ASSERT_TRUE(manual.clock.wait_for_sleep(kFirstRetryDelay));
  EXPECT_EQ(s.streams().size(), 1u);
  manual.clock.advance(kFirstRetryDelay);
  ASSERT_TRUE(eventually([&] { return s.streams().size() == 2 && hub->connected(); }));
}

TEST_F(Feed, NotSignedInKeepsTryingWithTheGrowingDelay) {
  auto store = store::Store::open(s.config.path() / "other");
  ASSERT_TRUE(store);
  ManualClockScope manual;
  const auto timings = quick();
  auto hub = FeedHub::create(*store, s.origin, testing::kHandle, timings);
  auto a = FeedHub::subscribe(hub, s.p1);
  // Every end of a connection wakes the waiters, so that their own refresh shows the real error; the
  // attempts come after the growing delay.
  for (auto delay : {250ms, 500ms, 1000ms}) {
    SCOPED_TRACE(delay.count());
    EXPECT_TRUE(woken(a));
    ASSERT_TRUE(manual.clock.wait_for_sleep(delay));
    EXPECT_FALSE(wake_pending(a));
    manual.clock.advance(delay);
  }
  EXPECT_FALSE(hub->connected());
  EXPECT_TRUE(s.streams().empty());
}

}  // namespace
}  // namespace norvane::sync
