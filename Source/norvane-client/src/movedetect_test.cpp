/*
 * Checks detect_moves with a table of small inputs, each a gone list, an appeared list and the
 * exact moves expected. The rows cover both passes, the ranking of competing renames, and inputs
 * that must give no move.
 */
#include "movedetect.h"

#include <gtest/gtest.h>

namespace norvane::movedetect {
namespace {

using Moves = std::vector<DetectedMove>;
using List = std::vector<MoveCandidate>;

MoveCandidate c(std::string path, std::optional<std::string> hash) {
  return {std::move(path), std::move(hash)};
}

// In the row with the common id, old to new gets three votes, so "old/c" goes to "new/c" although
// "elsewhere" has the same content. In the top-folder row, the prefix "" to "f" gets three votes
// and "" to "g" one, which is below the minimum of two.
TEST(MoveDetect, Cases) {
  struct Case {
    const char* name;
    List gone, appeared;
    Moves expected;
  } cases[] = {
      {"empty gone", {}, {c("a", "1")}, {}},
      {"empty appeared", {c("a", "1")}, {}, {}},
      {"no content id",
       {c("old/a", std::nullopt), c("old/b", std::nullopt)},
       {c("new/a", std::nullopt), c("new/b", std::nullopt)},
       {}},
      {"folder renamed with two files, third shares a common id",
       {c("old/a", "1"), c("old/b", "2"), c("old/c", "9")},
       {c("new/a", "1"), c("new/b", "2"), c("new/c", "9"), c("elsewhere", "9")},
       {{"old/a", "new/a"}, {"old/b", "new/b"}, {"old/c", "new/c"}}},
      {"folder with one file: unique content only", {c("old/a", "1")}, {c("new/a", "1")}, {{"old/a", "new/a"}}},
      {"two gone, one appeared with the id", {c("x/a", "1"), c("y/b", "1")}, {c("z/c", "1")}, {}},
      {"moved and renamed", {c("a/one", "5")}, {c("b/two", "5")}, {{"a/one", "b/two"}}},
      {"from the top into a folder",
       {c("a", "1"), c("b", "2"), c("d", "7")},
       {c("f/a", "1"), c("f/b", "2"), c("f/d", "7"), c("g/d", "7")},
       {{"a", "f/a"}, {"b", "f/b"}, {"d", "f/d"}}},
      {"competing prefixes: more support first",
       {c("p/a", "1"), c("p/b", "2"), c("p/c", "3")},
       {c("q/a", "1"), c("q/b", "2"), c("q/c", "3"), c("r/a", "1"), c("r/b", "2")},
       {{"p/a", "q/a"}, {"p/b", "q/b"}, {"p/c", "q/c"}}},
      {"competing prefixes: equal support, smaller to_prefix",
       {c("p/a", "1"), c("p/b", "2")},
       {c("r/a", "1"), c("r/b", "2"), c("q/a", "1"), c("q/b", "2")},
       {{"p/a", "q/a"}, {"p/b", "q/b"}}},
      {"sorted by from whatever pass",
       {c("z", "1"), c("m/a", "2"), c("m/b", "3")},
       {c("y", "1"), c("n/a", "2"), c("n/b", "3")},
       {{"m/a", "n/a"}, {"m/b", "n/b"}, {"z", "y"}}},
  };
  // The comparison includes the order of the moves. EXPECT lets later rows run after a failure,
  // and the name tells which row failed.
  for (const auto& t : cases) EXPECT_EQ(detect_moves(t.gone, t.appeared), t.expected) << t.name;
}

}  // namespace
}  // namespace norvane::movedetect
