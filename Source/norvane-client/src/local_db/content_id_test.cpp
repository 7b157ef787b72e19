#include "local_db/content_id.h"

#include <gtest/gtest.h>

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
    EXPECT_EQ(ContentId::distinct_count(), before + 2);
    EXPECT_EQ(first, second);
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

}  // namespace
}  // namespace norvane::local_db
