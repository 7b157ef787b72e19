/*
 * Parses test JSON and compares rendered answers with their expected text.
 */
#include "render/testutil.h"

#include <gtest/gtest.h>

#include "render/render.h"

namespace norvane::render::testing {

json::Value parse(std::string_view json_text) {
  auto value = json::parse_value(json_text);
  EXPECT_TRUE(value.has_value()) << json_text;
  // The failed expectation above doesn't stop the test, so a default value lets the remaining
  // cases run.
  return value ? *value : json::Value();
}

void expect_goldens(const std::vector<Golden>& cases) {
  for (const Golden& c : cases) {
    EXPECT_EQ(render_answer(c.command, parse(c.data)), c.text) << c.name;
  }
}

}  // namespace norvane::render::testing
