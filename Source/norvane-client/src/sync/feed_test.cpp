// The change feed against the test server: one stream per account, wake-ups by project, and the
// reconnect rules for revoked and rejected tokens, crowded servers and streams that end at once.
#include <gtest/gtest.h>

#include "store/client.h"
#include "sync/sync.h"
#include "sync/testutil.h"

namespace norvane::sync {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::woken;

FeedTimings quick() {
  FeedTimings t;
  t.offline_refresh = 200ms;
  t.crowded_wait = 1500ms;
  t.max_retry_delay = 2000ms;
  t.stream_timeout = 2000ms;
  return t;
}

class Feed : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(s.start()); }
  testing::FeedServer s;
};

TEST_F(Feed, OneStreamWakesWaitersByProject) {
  // A stream quiet for longer than its time-out is opened again; on a loaded machine that would be
  // a second stream that this case does not mean to count.
  FeedTimings timings = quick();
  timings.stream_timeout = 30s;
  auto hub = s.hub(timings);
  auto a1 = FeedHub::subscribe(hub, s.p1);
  auto a2 = FeedHub::subscribe(hub, s.p1);
  auto b = FeedHub::subscribe(hub, s.p2);
  ASSERT_TRUE(eventually([&] { return hub->connected(); }, 5s));
  // The "hello" woke everyone once.
  for (auto* sub : {&a1, &a2, &b}) EXPECT_TRUE(woken(*sub, 2s));
  EXPECT_TRUE(a1.connected());

  s.touch(s.p1);
  EXPECT_TRUE(woken(a1, 2s));
  EXPECT_TRUE(woken(a2, 2s));
  EXPECT_FALSE(woken(b, 300ms));
  EXPECT_EQ(s.streams().size(), 1u);
}

TEST_F(Feed, WakesDuringWorkAreKeptAndCountOnce) {
  auto hub = s.hub(quick());
  auto a = FeedHub::subscribe(hub, s.p1);
  ASSERT_TRUE(eventually([&] { return hub->connected(); }, 5s));
  ASSERT_TRUE(woken(a, 2s));
  // Nobody waits while these arrive.
  s.touch(s.p1);
  s.touch(s.p1);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(woken(a, 10ms));
  EXPECT_FALSE(woken(a, 200ms));
}

TEST_F(Feed, TheLastReleaseStopsTheStreamAndASubscriptionStartsAnother) {
  auto hub = s.hub(quick());
  {
    auto a = FeedHub::subscribe(hub, s.p1);
    ASSERT_TRUE(eventually([&] { return hub->connected(); }, 5s));
  }
  EXPECT_FALSE(hub->connected());
  auto b = FeedHub::subscribe(hub, s.p2);
  ASSERT_TRUE(eventually([&] { return hub->connected(); }, 5s));
  EXPECT_EQ(s.streams().size(), 2u);
}

TEST_F(Feed, AnExpiredTokenIsReplacedOnceAndUnseen) {
  auto token = s.store->cached_session(s.origin, testing::kHandle);
  ASSERT_TRUE(token);
  auto e = s.server->control("POST", "/_control/expire", {{"token", *token}});
  ASSERT_EQ(e.status, 200) << e.body;
  auto hub = s.hub(quick());
  auto a = FeedHub::subscribe(hub, s.p1);
  ASSERT_TRUE(eventually([&] { return hub->connected(); }, 5s));
  auto streams = s.streams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0]["status"], 401);
  EXPECT_EQ(streams[1]["status"], 200);
  EXPECT_NE(streams[0]["token"], streams[1]["token"]);
  EXPECT_EQ(s.resumes(), 1);
}

TEST_F(Feed, RevokedResumesAndReconnectsAtOnce) {
  auto hub = s.hub(quick());
  auto a = FeedHub::subscribe(hub, s.p1);
  ASSERT_TRUE(eventually([&] { return hub->connected(); }, 5s));
  auto token = s.store->cached_session(s.origin, testing::kHandle);
  auto e = s.server->control("POST", "/_control/expire", {{"token", *token}, {"notify", true}});
  ASSERT_EQ(e.status, 200) << e.body;
  ASSERT_TRUE(eventually([&] { return s.streams().size() == 2 && hub->connected(); }, 5s));
  auto streams = s.streams();
  EXPECT_LT(streams[1]["atMs"].get<std::int64_t>() - streams[0]["atMs"].get<std::int64_t>() -
                streams[0]["durationMs"].get<std::int64_t>(),
            200);
  EXPECT_NE(streams[0]["token"], streams[1]["token"]);
  EXPECT_EQ(s.resumes(), 1);
}

TEST_F(Feed, A401IsRetriedOnceAtOnceThenWaitsForTheDelay) {
  s.fault({{"method", "GET"}, {"path", "/api/changes"}, {"status", 401}, {"code", "not-signed-in"}, {"count", 2}});
  auto hub = s.hub(quick());
  auto a = FeedHub::subscribe(hub, s.p1);
  ASSERT_TRUE(eventually([&] { return hub->connected(); }, 5s));
  auto streams = s.streams();
  ASSERT_EQ(streams.size(), 3u);
  auto at = [&](int i) { return streams[i]["atMs"].get<std::int64_t>(); };
  EXPECT_LT(at(1) - at(0), 200);
  EXPECT_GE(at(2) - at(1), 240);
  EXPECT_EQ(s.resumes(), 1);
}

TEST_F(Feed, TooManyStreamsWaitsTheLongPauseOtherServiceErrorsDoNot) {
  struct Case {
    nlohmann::json fault;
    std::int64_t min_ms, max_ms;
  };
  const Case cases[] = {
      {{{"status", 503}, {"code", "too-many-streams"}}, 1450, 100000},
      {{{"status", 503}, {"code", "busy"}}, 200, 1200},
      {{{"status", 503}}, 200, 1200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.dump());
    auto f = c.fault;
    f["method"] = "GET";
    f["path"] = "/api/changes";
    s.fault(f);
    s.server->control("DELETE", "/_control/requests");
    auto hub = s.hub(quick());
    auto a = FeedHub::subscribe(hub, s.p1);
    ASSERT_TRUE(eventually([&] { return hub->connected(); }, 5s));
    auto streams = s.streams();
    ASSERT_EQ(streams.size(), 2u);
    auto gap = streams[1]["atMs"].get<std::int64_t>() - streams[0]["atMs"].get<std::int64_t>();
    EXPECT_GE(gap, c.min_ms);
    EXPECT_LE(gap, c.max_ms);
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
  auto hub = s.hub(quick());
  auto a = FeedHub::subscribe(hub, s.p1);
  std::this_thread::sleep_for(2400ms);
  // 250, 500, 1000 ms between them: four connections, where a delay reset by each hello makes ten.
  auto n = s.streams().size();
  EXPECT_GE(n, 3u);
  EXPECT_LE(n, 5u);
}

TEST_F(Feed, ASilentStreamIsDroppedAndReopened) {
  auto a = s.server->control("POST", "/_control/files", {{"keepAliveMs", 0}});
  ASSERT_EQ(a.status, 200) << a.body;
  auto t = quick();
  t.stream_timeout = 500ms;
  auto hub = s.hub(t);
  auto sub = FeedHub::subscribe(hub, s.p1);
  ASSERT_TRUE(eventually([&] { return s.streams().size() >= 2; }, 5s));
}

TEST_F(Feed, NotSignedInKeepsTryingWithTheGrowingDelay) {
  auto store = store::Store::open(s.config.path() / "other");
  ASSERT_TRUE(store);
  auto hub = FeedHub::create(*store, s.origin, testing::kHandle, quick());
  auto a = FeedHub::subscribe(hub, s.p1);
  // Every end of a connection wakes the waiters, so that their own refresh shows the real error.
  EXPECT_TRUE(woken(a, 2s));
  EXPECT_TRUE(woken(a, 2s));
  EXPECT_FALSE(hub->connected());
  EXPECT_TRUE(s.streams().empty());
}

}  // namespace
}  // namespace norvane::sync
