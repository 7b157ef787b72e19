#include <gtest/gtest.h>

#include "local_db/workspace_state.h"

namespace norvane::local_db {
namespace {

using scan::LocalFile;
using scan::LocalFiles;
using scan::PathSet;

LocalFile file(std::optional<std::string> hash, std::uint64_t size = 1) {
  return LocalFile{size, 1, std::move(hash), true};
}

TEST(Bookkeeping, AffectedPathsStayInsideTheTouchedSubtrees) {
  const LocalFiles before{{"a/x", file("1")}, {"a/gone", file("2")}, {"ab", file("3")}, {"a/same", file("4")}};
  const LocalFiles after{{"a/x", file("1", 9)}, {"a/new", file("5")}, {"ab", file("6")}, {"a/same", file("4")}};
  EXPECT_EQ(WorkspaceState::affected_paths(before, after, {"a"}), (PathSet{"a/gone", "a/new", "a/x"}));
  EXPECT_EQ(WorkspaceState::affected_paths(before, after, {"ab"}), (PathSet{"ab"}));
  EXPECT_TRUE(WorkspaceState::affected_paths(before, after, {"a/same"}).empty());
}

TEST(Bookkeeping, BaseTakesTheServersVersionWhenTheFileAlreadyHoldsIt) {
  const ServerFiles server{{"p", {"s", 1, 5}}, {"q", {"t", 1, 5}}, {"r", {"u", 1, 2}}};
  const BaseMap base{{"p", {3, "old"}}, {"q", {3, "old"}}, {"r", {2, "u"}}};
  const LocalFiles local{{"p", file("s")}, {"q", file("other")}, {"r", file("u")}};
  EXPECT_EQ(WorkspaceState::diff_tracked(server, base, local, nullptr), (std::vector<BaseRecord>{{"p", "s", 5}}));
  const PathSet affected{"q", "r", "absent"};
  EXPECT_TRUE(WorkspaceState::diff_tracked(server, base, local, &affected).empty());
}

struct Books {
  LocalState local;
  workspace::CompareResult comparison;
  scan::ScanResult scan;
  ServerFiles server{{"kept", {"k", 1, 1}}};
  std::vector<BaseRecord> records;

  RefreshOutcome run(const ignore::Rules* rules = nullptr) {
    return WorkspaceState::refresh(local, comparison, scan, rules, server, records);
  }
};

TEST(Bookkeeping, ChangelistSettlesAgainstScanAndServer) {
  Books s;
  s.local.base =
      std::make_shared<const BaseMap>(BaseMap{{"finished", {1, "f"}}, {"kept", {1, "k"}}, {"src", {1, "m"}}});
  s.local.changelist.del = {"finished", "kept"};
  s.local.changelist.add = {"vanished", "named", "ignored.tmp", "present", "adopted"};
  s.local.changelist.moves["adopted"] = {"src", false};
  s.scan.files = {{"kept", file("k")}, {"ignored.tmp", file("i")}, {"present", file("p")}, {"adopted", file("a")}};
  s.scan.problems = {{"named", std::string(scan::kNotNfc)}};
  s.records = {{"adopted", "a", 7}};
  s.server["adopted"] = {"a", 1, 7};
  const auto shared_base = s.local.base;
  auto rules = ignore::Rules::parse("*.tmp\n");
  auto outcome = s.run(&rules);
  EXPECT_TRUE(outcome.changed);
  EXPECT_EQ(s.local.changelist.add, (PathSet{"named", "present"}));
  EXPECT_TRUE(s.local.changelist.del.empty());  // finished (not on server) and returned (back on disk)
  EXPECT_TRUE(s.local.changelist.moves.empty());
  EXPECT_EQ(*s.local.base, (BaseMap{{"adopted", {7, "a"}}, {"kept", {1, "k"}}}));
  EXPECT_EQ(shared_base->size(), 3u);  // the earlier map is untouched
}

TEST(Bookkeeping, MovesFollowTheirFileOrEnd) {
  Books s;
  s.local.changelist.moves = {{"b", {"a", true}}, {"d", {"c", false}}, {"f", {"e", false}}, {"h", {"g", true}}};
  s.comparison.lost_moves = {{"b", "a", "c2"}, {"d", "c", std::nullopt}};
  s.server["c"] = {"c", 1, 1};  // an ended move deletes a source the server still has
  s.comparison.unmoved_targets = {"f"};
  s.comparison.detected_moves = {{"x", "y"}};
  s.comparison.vanished = {"v"};
  auto outcome = s.run();
  EXPECT_TRUE(outcome.changed);
  EXPECT_EQ(outcome.pairs, (PathPairs{{"b", "a"}, {"d", "c"}, {"f", "e"}}));
  using Moves = std::map<std::string, MoveEntry, std::less<>>;
  EXPECT_EQ(s.local.changelist.moves, (Moves{{"c2", {"a", true}}, {"h", {"g", true}}, {"y", {"x", true}}}));
  EXPECT_EQ(s.local.changelist.del, (PathSet{"c", "v"}));
}

// Two lost moves of files with the same content can both point at one new file: the first follows it,
// the second ends as a delete of its old place, and neither old place is left out of the changelist.
TEST(Bookkeeping, TwoLostMovesPointingAtOneFileKeepBothOldPlaces) {
  Books s;
  s.local.changelist.moves = {{"b", {"a", false}}, {"d", {"c", false}}};
  s.comparison.lost_moves = {{"b", "a", "e"}, {"d", "c", "e"}};
  s.server["a"] = s.server["c"] = {"e", 1, 1};
  auto outcome = s.run();
  EXPECT_TRUE(outcome.changed);
  using Moves = std::map<std::string, MoveEntry, std::less<>>;
  EXPECT_EQ(s.local.changelist.moves, (Moves{{"e", {"a", false}}}));
  EXPECT_EQ(s.local.changelist.del, (PathSet{"c"}));
}

// A lost move can point at the very file that the same refresh detects as another deleted file's new
// place (the two old files held the same content): the detected move keeps it, and the lost move ends
// as a delete of its old place, so neither old file drops out of the changelist.
TEST(Bookkeeping, ALostMovePointingAtADetectedMovesFileKeepsBothOldPlaces) {
  Books s;
  s.local.changelist.moves = {{"b", {"a", false}}};
  s.comparison.detected_moves = {{"x", "c"}};
  s.comparison.lost_moves = {{"b", "a", "c"}};
  s.server["a"] = s.server["x"] = {"c", 1, 1};
  auto outcome = s.run();
  EXPECT_TRUE(outcome.changed);
  using Moves = std::map<std::string, MoveEntry, std::less<>>;
  EXPECT_EQ(s.local.changelist.moves, (Moves{{"c", {"x", true}}}));
  EXPECT_EQ(s.local.changelist.del, (PathSet{"a"}));
  EXPECT_EQ(outcome.pairs, (PathPairs{{"b", "a"}}));
}

// A move whose file is gone from its new place while a new file was added at its old place: the move
// ends, and the server's path is no longer taken by a moved file, so the new file there is an edit of it
// (an add of a path the server has would be refused by every submit).
TEST(Bookkeeping, AnEndedMoveLeavesNoAddAtItsOldPlace) {
  Books s;
  s.server["a"] = {"old", 1, 1};
  s.local.base = std::make_shared<const BaseMap>(BaseMap{{"a", {1, "old"}}, {"c", {1, "gone"}}, {"kept", {1, "k"}}});
  // c's file was deleted on the server since: a new file there is still an add.
  s.local.changelist.moves = {{"b", {"a", false}}, {"d", {"c", false}}};
  s.local.changelist.add = {"a", "c", "new"};
  s.scan.files = {{"a", file("other")}, {"c", file("c")}, {"kept", file("k")}, {"new", file("n")}};
  s.comparison.unmoved_targets = {"b", "d"};
  auto outcome = s.run();
  EXPECT_TRUE(outcome.changed);
  EXPECT_TRUE(s.local.changelist.moves.empty());
  EXPECT_EQ(s.local.changelist.add, (PathSet{"c", "new"}));
}

TEST(Bookkeeping, NothingToSettleChangesNothing) {
  Books s;
  s.scan.files = {{"kept", file("k")}};
  auto outcome = s.run();
  EXPECT_FALSE(outcome.changed);
  // A single adoption alone is a change to save.
  s.records = {{"kept", "k", 2}};
  EXPECT_TRUE(s.run().changed);
}

}  // namespace
}  // namespace norvane::local_db
