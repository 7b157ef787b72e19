/*
 * Runs sample paths through two separate checks, one for the wire and one for Windows, and
 * compares folded forms for equality. Neither check implies the other: 201 letters pass only the
 * wire check, and a\x7f only the Windows one.
 */
#include "path_rules.h"

#include <gtest/gtest.h>

namespace testserver {
namespace {

TEST(ServerPathRules, WireAndWindowsRules) {
  struct Case {
    std::string path;
    bool wire, windows;
  } cases[] = {
      {"a/b.txt", true, true},
      {"", false, false},
      {std::string(1024, 'a'), true, false},
      {std::string(1025, 'a'), false, false},
      {std::string(200, 'a'), true, true},
      {std::string(201, 'a'), true, false},
      {"a\tb", false, false},
      {"a\x7f", false, true},
      {"a\xc2\xa0z", true, true},  // no-break space is no control character
      {"e\xcc\x81", false, true},  // decomposed accent
      {"\xc3\xa9", true, true},
      {"/a", false, false},
      {"a/", false, false},
      {"a//b", false, false},
      {"a/../b", false, false},
      {"...", true, false},
      {"a<b>c", true, false},
      {"x/Con.txt", true, false},
      {"aux.tar.gz", true, false},
      {"console", true, true},
      {"COM0", true, true},
      {"LPT10", true, true},
      {"a.con", true, true},
      {" lead", true, false},
      {"trail ", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire_path_ok(c.path), c.wire) << c.path;
    EXPECT_EQ(windows_path_ok(c.path), c.windows) << c.path;
  }
}

TEST(ServerPathRules, FoldingIgnoresCaseAndComposition) {
  EXPECT_EQ(fold_path("Art/Hero.PNG"), "art/hero.png");
  // A composed capital and a plain letter with a combining accent fold alike, while the next line
  // keeps accented and plain letters apart.
  EXPECT_EQ(fold_path("CAF\xc3\x89"), fold_path("cafe\xcc\x81"));
  EXPECT_NE(fold_path("Cafe"), fold_path("Caf\xc3\xa9"));
  // The literal is split so that the e isn't read as part of the hex escape. Sharp s does not fold
  // to ss.
  EXPECT_NE(fold_path("Stra\xc3\x9f"
                      "e"),
            fold_path("STRASSE"));
}

}  // namespace
}  // namespace testserver
