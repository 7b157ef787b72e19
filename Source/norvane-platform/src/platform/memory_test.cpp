#include "platform/memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>

namespace norvane::platform {
namespace {

// The process's mapped size, in bytes.
std::size_t mapped_size() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

TEST(Memory, MappedPagesAreAlignedZeroedAndWritableToTheirLastByte) {
  // Below and above the size that is placed for huge pages.
  for (const std::size_t size :
       {std::size_t{3 * 4096 + 1}, std::size_t{(8u << 20) + 4096}, std::size_t{(3u << 20) + 1}}) {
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

TEST(Memory, UnmappedPagesLeaveNothingMappedWhateverTheirSize) {
  const std::size_t before = mapped_size();
  for (int i = 0; i < 100; ++i) {
    const std::size_t size = (3u << 20) + 1 + static_cast<std::size_t>(i) * 4099;  // rarely whole pages
    std::uint8_t* p = map_pages(size);
    ASSERT_NE(p, nullptr);
    unmap_pages(p, size);
  }
  EXPECT_LT(mapped_size(), before + (4u << 20));
}

}  // namespace
}  // namespace norvane::platform
