/*
 * Exercises Feed directly, with no server or socket. A small helper fills a feed with numbered
 * events, and tables of cases then ask for pages after given positions. Together they pin down
 * where a page ends, which cursor it hands on, and when a reader must take a snapshot instead of
 * events.
 */
#include "feed.h"

#include <gtest/gtest.h>

namespace testserver {
namespace {

Feed feed_of(int n) {
  Feed f;
  for (int i = 0; i < n; ++i) f.append("lock", {{"paths", {"a"}}});
  return f;
}

TEST(ServerFeed, PagesByAThousandWithTheLastSeqAsCursor) {
  struct Case {
    int events;
    std::int64_t after;
    std::size_t page;
    std::int64_t cursor;
  } cases[] = {
      {2500, 0, 1000, 1000}, {2500, 1000, 1000, 2000}, {2500, 2000, 500, 2500},
      {1000, 0, 1000, 1000}, {1000, 1000, 0, 1000},    {999, 0, 999, 999},
      {0, 0, 0, 0},          {10, 4, 6, 10},
  };
  // With 2500 events, asking after 2000 leaves 500 and cursor 2500. An empty page keeps the
  // position asked for: 1000 events after 1000 give cursor 1000.
  for (const auto& c : cases) {
    Feed f = feed_of(c.events);
    FeedPage p = f.page(c.after, std::nullopt);
    EXPECT_FALSE(p.snapshot);
    ASSERT_EQ(p.events.size(), c.page) << c.events << " after " << c.after;
    EXPECT_EQ(p.cursor, c.cursor) << c.events << " after " << c.after;
    if (!p.events.empty()) {
      EXPECT_EQ(p.events.front().seq, c.after + 1);
    }
  }
}

TEST(ServerFeed, AnswersSnapshotForOtherEpochsAndLostPositions) {
  Feed f = feed_of(20);
  // Events 6 to 20 remain. A reader at 5 can go on with 6, but one at 4 has lost event 5 and needs
  // a snapshot.
  f.drop_through(5);
  struct Case {
    std::string name;
    std::int64_t after;
    std::optional<std::string> epoch;
    bool snapshot;
  } cases[] = {
      {"current epoch", 10, "e1", false}, {"no epoch yet", 10, std::nullopt, false},
      {"other epoch", 10, "e0", true},    {"above the head", 21, "e1", true},
      {"older than kept", 4, "e1", true}, {"at the oldest kept", 5, "e1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(f.page(c.after, c.epoch).snapshot, c.snapshot) << c.name;

  f.reset("e 2&+%");
  EXPECT_TRUE(f.page(20, "e1").snapshot);
  // Numbering goes on across a reset, so the next event is 21 and position 20 stays valid under
  // the new epoch.
  EXPECT_EQ(f.append("revision", {{"revision", 1}}), 21);
  FeedPage p = f.page(20, "e 2&+%");
  ASSERT_EQ(p.events.size(), 1u);
  EXPECT_EQ(to_json(p.events[0]), (nlohmann::json{{"seq", 21}, {"kind", "revision"}, {"revision", 1}}));
}

}  // namespace
}  // namespace testserver
