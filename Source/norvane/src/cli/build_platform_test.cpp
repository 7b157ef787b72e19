/*
 * Checks that each of the six platform values, cast from its ordinal, gives the JSON string of its
 * wire name.
 */
#include "cli/build_platform.h"

#include <gtest/gtest.h>

namespace norvane::cli {
namespace {

TEST(BuildPlatform, JsonValueIsTheWireName) {
  const std::string_view names[] = {"windows", "macos", "linux", "android", "ios", "console"};
  for (std::uint8_t i = 0; i < 6; ++i) {
    EXPECT_EQ(platform_json_value(protocol::Platform(static_cast<protocol::Platform::Value>(i))),
              json::Value(names[i]));
  }
}

}  // namespace
}  // namespace norvane::cli
