#include "local_db/content_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace norvane::local_db {
namespace {

const std::string kA(64, 'a');
const std::string kB(64, 'b');

TEST(ContentIds, EqualTextIsHeldOnceAndLetGoWithItsLastHolder) {
  const std::size_t before = ContentId::distinct_count();
  {
    ContentId first(kA);
    ContentId second{std::string_view(kA)};
    ContentId other(kB);
    ContentId::prefetch(ContentId::hash(kA));
    ContentId told(kA, ContentId::hash(kA));  // its place in the set told ahead
    EXPECT_EQ(ContentId::distinct_count(), before + 2);
    EXPECT_EQ(first, second);
    EXPECT_EQ(told, first);
    EXPECT_NE(first, other);
    EXPECT_LT(first, other);
    ContentId moved(std::move(second));
    ContentId copied = moved;
    copied = other;
    EXPECT_EQ(copied, kB);
    EXPECT_EQ(moved.view(), kA);
  }
  EXPECT_EQ(ContentId::distinct_count(), before);
}

// Room made for a load of many ids, small and large (the large in one block of whole pages), moves the
// ids held already: each is found again as the same copy, and ids added and dropped after are counted.
TEST(ContentIds, HeldIdsAreFoundAgainAfterRoomIsMade) {
  auto id_text = [](std::size_t i) { return "id-" + std::to_string(i); };
  std::vector<ContentId> held;
  for (std::size_t i = 0; i < 3000; ++i) held.emplace_back(id_text(i));
  const std::size_t before = ContentId::distinct_count();
  for (const std::size_t distinct : {std::size_t{10}, std::size_t{20000}, std::size_t{200000}}) {
    SCOPED_TRACE(distinct);
    ContentId::reserve(distinct);
    for (std::size_t i = 0; i < held.size(); ++i) ASSERT_EQ(ContentId(id_text(i)), held[i]);
    EXPECT_EQ(ContentId::distinct_count(), before);
  }
  for (std::size_t i = held.size(); i < 12000; ++i) held.emplace_back(id_text(i));
  EXPECT_EQ(ContentId::distinct_count(), before + 9000);
  for (std::size_t i = 0; i < held.size(); i += 7) ASSERT_EQ(ContentId(id_text(i)), held[i]) << i;
  held.clear();
  EXPECT_EQ(ContentId::distinct_count(), before - 3000);
}

// A large set's looks pass other ids' slots by a few bits of their hashes; ids that share those bits
// (a few among so many) still each keep a copy of their own, found again as the same copy.
TEST(ContentIds, ManyIdsEachKeepTheirOwnCopy) {
  constexpr std::size_t kIds = 300000;
  auto id_text = [](std::size_t i) { return std::to_string(i * 2654435761u) + "-many"; };
  const std::size_t before = ContentId::distinct_count();
  std::vector<ContentId> held;
  held.reserve(kIds);
  for (std::size_t i = 0; i < kIds; ++i) held.emplace_back(id_text(i));
  EXPECT_EQ(ContentId::distinct_count(), before + kIds);
  for (std::size_t i = 0; i < kIds; ++i) {
    ASSERT_EQ(held[i].view(), id_text(i)) << i;
    ASSERT_EQ(ContentId(id_text(i)), held[i]) << i;
  }
  held.clear();
  EXPECT_EQ(ContentId::distinct_count(), before);
}

TEST(ContentIds, ReadAsTextAndCompareWithText) {
  const ContentId empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty, "");
  EXPECT_EQ(ContentId(""), empty);
  const ContentId id(kA);
  const std::string text = id;
  const std::string_view view = id;
  EXPECT_EQ(text, kA);
  EXPECT_EQ(view, kA);
  EXPECT_EQ(id, kA);
  EXPECT_EQ(kA, id);
  EXPECT_NE(id, kB);
  EXPECT_EQ(id.size(), 64u);
  std::ostringstream out;
  out << id;
  EXPECT_EQ(out.str(), kA);
}

// Threads taking and dropping the same ids at once: each take finds the live copy or makes a new one,
// and none is freed twice or left behind.
TEST(ContentIds, TakenAndDroppedOnManyThreadsAtOnce) {
  const std::size_t before = ContentId::distinct_count();
  std::vector<std::string> texts;
  for (int i = 0; i < 8; ++i) texts.push_back(std::string(63, 'c') + char('0' + i));
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&texts, t] {
      for (int round = 0; round < 20000; ++round) {
        ContentId id(texts[(round + t) % texts.size()]);
        ContentId again(texts[(round + t) % texts.size()]);
        if (id != again) std::abort();
      }
    });
  }
  threads.clear();
  EXPECT_EQ(ContentId::distinct_count(), before);
}

// Ids of every length around the one-size slots, and more ids than the first runs hold (the rest are cut
// from whole pages), dropped and taken again: each keeps its own text, and a slot left by one is reused
// by another without touching the live ones.
TEST(ContentIds, KeepTheirTextAcrossSlotsReusedAndLongerIds) {
  const std::size_t before = ContentId::distinct_count();
  auto text_of = [](std::size_t i, std::size_t length) {
    std::string text = std::to_string(i) + ":";
    text.resize(std::max(length, text.size()), char('a' + i % 26));
    return text;
  };
  for (std::size_t length : {1u, 8u, 64u, 71u, 72u, 300u}) {
    const ContentId id(text_of(7, length));
    EXPECT_EQ(id.view(), text_of(7, length)) << length;
    EXPECT_EQ(id.size(), text_of(7, length).size());
  }
  constexpr std::size_t kMany = 60000;  // 4.8 MB of slots
  std::vector<ContentId> held;
  for (std::size_t i = 0; i < kMany; ++i) held.emplace_back(text_of(i, 64));
  for (std::size_t i = 0; i < kMany; i += 2) held[i] = ContentId();  // every other slot let go
  for (std::size_t i = 0; i < kMany; i += 2) held[i] = ContentId(text_of(i + kMany, 64));
  EXPECT_EQ(ContentId::distinct_count(), before + kMany);
  for (std::size_t i = 0; i < kMany; ++i) {
    const std::string want = text_of(i % 2 == 0 ? i + kMany : i, 64);
    ASSERT_EQ(held[i].view(), want) << i;
    ASSERT_EQ(held[i], ContentId(want)) << i;
  }
  held.clear();
  EXPECT_EQ(ContentId::distinct_count(), before);
}

}  // namespace
}  // namespace norvane::local_db
