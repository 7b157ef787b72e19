/*
 * Checks version parsing, formatting, compatibility and ordering, and the platform name lookup,
 * mostly through tables of inputs and expected results. An empty optional in a table means the
 * input must be refused. The loops add the input to the failure message, because all rows of a
 * table share the same assertion lines.
 */
#include "version.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace norvane::protocol {
namespace {

struct ParseCase {
  std::string text;
  std::optional<Version> expected;
};

TEST(Version, ParseTable) {
  // The rows cover the 32-bit limit from both sides, white space at the ends against white space
  // inside, and wrong piece counts, with empty pieces first, in the middle and last.
  const ParseCase cases[] = {
      {"0.5.1", Version{0, 5, 1}},
      {"0.0.0", Version{0, 0, 0}},
      {"1.0.3", Version{1, 0, 3}},
      {" 1.2.3\n", Version{1, 2, 3}},
      {"\u00A0\u30001.2.3\u2029\t", Version{1, 2, 3}},  // white space beyond ASCII
      {"4294967295.0.0", Version{4294967295u, 0, 0}},
      {"4294967296.0.0", std::nullopt},
      {"0.0.99999999999999999999", std::nullopt},
      {"1. 2.3", std::nullopt},
      {"1 .2.3", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3.", std::nullopt},
      {".1.2.3", std::nullopt},
      {".1.2", std::nullopt},
      {"1..2", std::nullopt},
      {"1..2.3", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"01.2.3", std::nullopt},
      {"1.00.3", std::nullopt},
      {"1.2.03", std::nullopt},
      {"+1.2.3", std::nullopt},
      {"-1.2.3", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {"1.2.\u0663", std::nullopt},   // an Arabic-Indic digit is not an ASCII digit
      {"1.2.3\u200B", std::nullopt},  // zero-width space has no White_Space property
  };
  for (const auto& c : cases) {
    EXPECT_EQ(version::parse(c.text), c.expected) << "text: [" << c.text << "]";
  }
}

TEST(Version, CurrentIsThisBuild) {
  // The extra parentheses keep the macro from splitting the braced list at its commas. A new
  // kCurrentText needs both expectations in this test changed.
  EXPECT_EQ(version::current(), (Version{0, 5, 1}));
  EXPECT_EQ(version::current().to_string(), "0.5.1");
}

TEST(Version, CompatibilityTable) {
  struct Case {
    Version a, b;
    bool compatible;
  };
  const Case cases[] = {
      {{0, 5, 7}, {0, 5, 1}, true}, {{0, 6, 0}, {0, 5, 1}, false}, {{1, 0, 0}, {0, 5, 1}, false},
      {{1, 2, 0}, {1, 9, 3}, true}, {{2, 0, 0}, {1, 0, 0}, false}, {{0, 4, 9}, {0, 5, 1}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(version::compatible(c.a, c.b), c.compatible) << c.a.to_string() << " vs " << c.b.to_string();
    // Swapped arguments must give the same answer, so each row also checks symmetry.
    EXPECT_EQ(version::compatible(c.b, c.a), c.compatible);
  }
}

TEST(Version, OrdersPartByPart) {
  const Version v051{0, 5, 1};
  EXPECT_LT(v051, (Version{0, 5, 2}));
  EXPECT_LT(v051, (Version{0, 6, 0}));
  EXPECT_LT(v051, (Version{1, 0, 0}));
  EXPECT_LT((Version{0, 9, 9}), (Version{1, 0, 0}));
  EXPECT_LT((Version{1, 2, 9}), (Version{1, 10, 0}));  // numeric, not textual
  EXPECT_EQ((Version{1, 0, 0}), (Version{1, 0, 0}));
  EXPECT_GT((Version{4294967295u, 0, 0}), (Version{1, 0, 0}));
}

TEST(Platform, FromNameTable) {
  const struct {
    std::string name;
    std::optional<int> ordinal;
  } cases[] = {
      {"windows", 0},
      {"macos", 1},
      {"linux", 2},
      {"android", 3},
      {"ios", 4},
      {"console", 5},
      {"Windows", std::nullopt},
      {"win", std::nullopt},
      {" windows", std::nullopt},
      {"windows ", std::nullopt},
      {"", std::nullopt},
      {"consoles", std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = Platform::from_name(c.name);
    // Asserted rather than expected: a mismatch ends the test here, before an empty ordinal could
    // be dereferenced below.
    ASSERT_EQ(p.has_value(), c.ordinal.has_value()) << c.name;
    if (p) {
      EXPECT_EQ(p->ordinal(), *c.ordinal) << c.name;
      // Goes back from the value to the name, so both directions of the table are covered.
      EXPECT_EQ(p->name(), c.name);
    }
  }
}

}  // namespace
}  // namespace norvane::protocol
