/*
 * Parses JSON for tests; invalid text fails the test yet still returns a default value.
 */
#include "daemon/messages/testutil.h"

#include <gtest/gtest.h>

namespace norvane::daemon::messages::testing {

json::Value parsed(std::string_view text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

}  // namespace norvane::daemon::messages::testing
