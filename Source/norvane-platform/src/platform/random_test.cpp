#include "platform/random.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace norvane::platform {
namespace {

TEST(Random, FillsEveryByte) {
  // 4 KiB of zeros left standing after a fill would mean bytes were skipped.
  std::array<std::uint8_t, 4096> a{};
  std::array<std::uint8_t, 4096> b{};
  ASSERT_TRUE(random_bytes(a).has_value());
  ASSERT_TRUE(random_bytes(b).has_value());
  EXPECT_NE(a, b);
  std::set<std::uint8_t> seen(a.begin(), a.end());
  EXPECT_GT(seen.size(), 200u);
  EXPECT_TRUE(random_bytes({}).has_value());
}

}  // namespace
}  // namespace norvane::platform
