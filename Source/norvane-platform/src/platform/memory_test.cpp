#include "platform/memory.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace norvane::platform {
namespace {

TEST(Memory, MappedPagesAreAlignedZeroedAndWritable) {
  constexpr std::size_t kSize = 3 * 4096 + 1;
  std::uint8_t* p = map_pages(kSize);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 4096, 0u);
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[kSize - 1], 0);
  p[kSize - 1] = 7;
  EXPECT_EQ(p[kSize - 1], 7);
  unmap_pages(p, kSize);
  unmap_pages(nullptr, kSize);  // nothing to give back
}

}  // namespace
}  // namespace norvane::platform
