#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sync/sync.h"
#include "sync/testutil.h"

namespace norvane::sync {
namespace {

TEST(PendingEvent, FieldRules) {
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> event, data;
  };
  const Case cases[] = {
      {{"data: a", "data: b"}, std::nullopt, "a\nb"},
      {{"data:x"}, std::nullopt, "x"},
      {{"data: x"}, std::nullopt, "x"},
      {{"data:  x"}, std::nullopt, " x"},
      {{"event"}, "", std::nullopt},
      {{"event: one", "event: two"}, "two", std::nullopt},
      {{": a comment", "id: 7", "retry: 10"}, std::nullopt, std::nullopt},
      {{"data"}, std::nullopt, ""},
      {{"data: a:b"}, std::nullopt, "a:b"},
  };
  for (const auto& c : cases) {
    PendingEvent e;
    for (const auto& l : c.lines) e.apply_line(l);
    EXPECT_EQ(e.event, c.event) << c.lines.front();
    EXPECT_EQ(e.data, c.data) << c.lines.front();
  }
}

TEST(StreamReader, LinesAndEvents) {
  StreamReader r;
  auto first = r.add("event: hello\r\ndata: {}\r\n\r");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->empty());  // the last line is not complete yet
  auto second = r.add("\nevent: changed\ndata: {\"project\":");
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0], (StreamEvent{"hello", "{}"}));
  auto third = r.add("\"p1\"}\n\ndata: orphan\n\r\n");
  ASSERT_TRUE(third);
  ASSERT_EQ(third->size(), 2u);
  EXPECT_EQ((*third)[0], (StreamEvent{"changed", "{\"project\":\"p1\"}"}));
  EXPECT_EQ((*third)[1], (StreamEvent{std::nullopt, "orphan"}));
}

TEST(StreamReader, InvalidBytesBecomeReplacementCharacters) {
  StreamReader r;
  auto e = r.add("data: a\xff\n\n");
  ASSERT_TRUE(e);
  ASSERT_EQ(e->size(), 1u);
  EXPECT_EQ((*e)[0].data, "a\xEF\xBF\xBD");
}

TEST(StreamReader, UnfinishedLineLimit) {
  {
    StreamReader r;
    EXPECT_TRUE(r.add(std::string(kMaxLineBuffer, 'a')));
    EXPECT_FALSE(r.add("a"));
  }
  {
    // One piece over the limit ends the stream even when it holds complete lines.
    StreamReader r;
    std::string piece = ": " + std::string(kMaxLineBuffer, 'a') + "\n";
    EXPECT_FALSE(r.add(piece));
  }
  {
    // Complete lines leave the buffer: many lines in small pieces never reach the limit.
    StreamReader r;
    std::string line = ": " + std::string(1000, 'k') + "\n";
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(r.add(line));
  }
  {
    // An event whose data lines never end in a blank line is held to the same bound: 1047 lines of
    // 1000 bytes joined by line feeds stay within 1 MiB, the next one passes it.
    StreamReader r;
    const std::string line = "data: " + std::string(1000, 'k') + "\n";
    for (int i = 0; i < 1047; ++i) ASSERT_TRUE(r.add(line)) << i;
    EXPECT_FALSE(r.add(line));
  }
  {
    // A long line a byte at a time is read once, not again from its start with every byte (which
    // would take about a minute here).
    StreamReader r;
    const std::string data(kMaxLineBuffer - 16, 'd');
    for (char c : "data: " + data) ASSERT_TRUE(r.add(std::string_view(&c, 1)));
    auto events = r.add("\n\n");
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ(events->front().data, data);
  }
}

TEST(WakeSignal, OneSlot) {
  WakeSignal s;
  // Two wakes while nobody waits count as one.
  s.wake();
  s.wake();
  auto wait = [](WakeSignal sig) -> async::Task<void> { co_await sig.wait(); };
  async::block_on(wait(s));
  // Nothing pending now: a wait needs a new wake.
  std::atomic<bool> done = false;
  async::spawn([](WakeSignal sig, std::atomic<bool>& d) -> async::Task<void> {
    co_await sig.wait();
    d = true;
  }(s, done));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  s.wake();
  EXPECT_TRUE(testing::eventually([&] { return done.load(); }, std::chrono::seconds(2)));
}

TEST(Delays, GrowToTheBound) {
  FeedTimings t;
  std::vector<long> seen;
  milliseconds d = kFirstRetryDelay;
  for (int i = 0; i < 9; ++i) {
    seen.push_back(d.count());
    d = next_delay(d, t);
  }
  EXPECT_EQ(seen, (std::vector<long>{250, 500, 1000, 2000, 4000, 8000, 16000, 30000, 30000}));
}

}  // namespace
}  // namespace norvane::sync
