#include "platform/memory.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace norvane::platform {
namespace {

TEST(Memory, MappedPagesAreAlignedZeroedAndWritableToTheirLastByte) {
  // Below and above the size that is placed for huge pages.
  for (const std::size_t size : {std::size_t{3 * 4096 + 1}, std::size_t{(8u << 20) + 4096}}) {
    SCOPED_TRACE(size);
    std::uint8_t* p = map_pages(size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 4096, 0u);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[size - 1], 0);
    p[0] = 3;
    p[size - 1] = 7;
    EXPECT_EQ(p[size - 1], 7);
    unmap_pages(p, size);
  }
  unmap_pages(nullptr, 4096);  // nothing to give back
}

}  // namespace
}  // namespace norvane::platform
