#include "history.h"

#include <gtest/gtest.h>

#include <limits>

namespace testserver {
namespace {

Change add(std::string path, std::string hash, std::uint64_t size = 1) {
  return {"add", std::move(path), std::nullopt, std::move(hash), size, std::nullopt, std::nullopt};
}
Change edit(std::string path, std::string hash, BaseVersion base) {
  return {"edit", std::move(path), std::nullopt, std::move(hash), 2, std::move(base), std::nullopt};
}
Change rename(std::string from, std::string path, std::string hash, BaseVersion base) {
  return {"rename", std::move(path), std::move(from), std::move(hash), 3, std::move(base), std::nullopt};
}
Change del(std::string path, BaseVersion base) {
  return {"delete", std::move(path), std::nullopt, std::nullopt, std::nullopt, std::move(base), std::nullopt};
}

// r1 adds a.txt (h1); r2 edits it (h2); r3 renames it to b.txt (h3); r4 deletes b.txt.
History four_revisions() {
  History h;
  h.commit("@anna", "t1", "first", {add("a.txt", "h1"), add("keep.txt", "k")});
  h.commit("@anna", "t2", "second", {edit("a.txt", "h2", {1, "h1"})});
  h.commit("@bo", "t3", "third", {rename("a.txt", "b.txt", "h3", {2, "h2"})});
  h.commit("@bo", "t4", "fourth", {del("b.txt", {3, "h3"})});
  return h;
}

TEST(ServerHistory, CommitsKeepTheHeadTreeAndCounts) {
  History h = four_revisions();
  EXPECT_EQ(h.head(), 4u);
  ASSERT_EQ(h.tree().size(), 1u);
  h.commit("@anna", "t5", "fifth", {add("b.txt", "h5")});
  h.commit("@anna", "t6", "sixth", {rename("keep.txt", "kept.txt", "k", {1, "k"})});
  const FileState& kept = h.tree().at("kept.txt");
  EXPECT_EQ(kept.revision, 6u);
  EXPECT_EQ(kept.revision_count, 2u);  // the count carries over a rename
  EXPECT_EQ(h.tree().at("b.txt").revision_count, 1u);
}

TEST(ServerHistory, FollowsRenamesBackwardsNewestFirst) {
  History h;
  h.commit("@anna", "t1", "first", {add("a.txt", "h1")});
  h.commit("@anna", "t2", "second", {edit("a.txt", "h2", {1, "h1"})});
  h.commit("@bo", "t3", "third", {rename("a.txt", "b.txt", "h3", {2, "h2"})});
  auto entries = h.file_history("b.txt", 10);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].change, "rename");
  EXPECT_EQ(entries[0].from, "a.txt");
  EXPECT_EQ(entries[1].path, "a.txt");
  EXPECT_EQ(entries[1].revision, 2u);
  EXPECT_EQ(entries[2].change, "add");
  EXPECT_EQ(h.file_history("b.txt", 2).size(), 2u);
  EXPECT_TRUE(h.file_history("nothing.txt", 10).empty());
}

// A path taken again by a new file after its old one moved away: the new file's history stops at
// its own add and it can't go back to before it existed; the moved file keeps the entries made
// under the old name.
TEST(ServerHistory, APathTakenAgainAfterAMoveHasOnlyTheNewFilesHistory) {
  struct Case {
    std::string name;
    bool same_revision;  // the move and the new add land in one revision
  } cases[] = {{"later revision", false}, {"same revision", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    History h;
    h.commit("@anna", "t1", "first", {add("a.txt", "h1")});
    if (c.same_revision) {
      h.commit("@bo", "t2", "move and replace", {rename("a.txt", "b.txt", "h1", {1, "h1"}), add("a.txt", "h9")});
    } else {
      h.commit("@bo", "t2", "move", {rename("a.txt", "b.txt", "h1", {1, "h1"})});
      h.commit("@bo", "t3", "replace", {add("a.txt", "h9")});
    }
    auto fresh = h.file_history("a.txt", 10);
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0].change, "add");
    EXPECT_EQ(fresh[0].hash, "h9");
    auto moved = h.file_history("b.txt", 10);
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved[0].change, "rename");
    EXPECT_EQ(moved[1].path, "a.txt");
    EXPECT_EQ(moved[1].hash, "h1");

    // Going back to revision 1 is the moved file's matter: the new a.txt had no content then.
    auto new_file_back = h.rollback_change("a.txt", 1);
    ASSERT_TRUE(std::holds_alternative<RollbackError>(new_file_back));
    EXPECT_EQ(std::get<RollbackError>(new_file_back), RollbackError::NoContent);
    auto moved_back = h.rollback_change("b.txt", 1);
    ASSERT_TRUE(std::holds_alternative<Change>(moved_back));
    EXPECT_EQ(std::get<Change>(moved_back).hash, "h1");
  }
}

TEST(ServerHistory, TreePagesFollowByteOrder) {
  History h;
  std::vector<Change> adds;
  for (const char* p : {"1000", "900", "B", "a", "a/b", "\xc3\xa9"}) adds.push_back(add(p, "h"));
  h.commit("@anna", "t", "many", adds);
  std::vector<std::string> seen;
  std::optional<std::string> after;
  do {
    TreePage page = h.tree_page(after, 2);
    for (const auto& [p, f] : page.files) seen.push_back(p);
    if (page.next && after) {
      EXPECT_GT(*page.next, *after);
    }
    after = page.next;
  } while (after);
  EXPECT_EQ(seen, (std::vector<std::string>{"1000", "900", "B", "a", "a/b", "\xc3\xa9"}));
}

TEST(ServerHistory, RevisionPagesAndLog) {
  History h;
  std::vector<Change> adds;
  for (int i = 0; i < 5; ++i) adds.push_back(add("f" + std::to_string(i), "h"));
  h.commit("@anna", "t", "five", adds);
  const Revision& r = *h.revision(1);
  RevisionPage p1 = h.revision_page(r, 0, 2), p3 = h.revision_page(r, 4, 2), past = h.revision_page(r, 5, 2);
  EXPECT_TRUE(p1.more);
  EXPECT_EQ(p1.changes.front().first, 1u);
  EXPECT_FALSE(p3.more);
  ASSERT_EQ(p3.changes.size(), 1u);
  EXPECT_EQ(p3.changes[0].first, 5u);
  EXPECT_TRUE(past.changes.empty());
  EXPECT_FALSE(h.revision_page(r, 3, 2).more);  // exactly the last two changes

  History four = four_revisions();
  auto numbers = [](const std::vector<const Revision*>& rs) {
    std::vector<std::uint64_t> out;
    for (auto* r : rs) out.push_back(r->number);
    return out;
  };
  EXPECT_EQ(numbers(four.log(2, std::nullopt)), (std::vector<std::uint64_t>{4, 3}));
  EXPECT_EQ(numbers(four.log(50, 3)), (std::vector<std::uint64_t>{2, 1}));
  EXPECT_TRUE(four.log(50, 1).empty());
}

// A continuation asked after any number at or past the last change, up to the largest the query can
// hold, is the empty last page.
TEST(ServerHistory, ARevisionPagePastTheLastChangeIsEmpty) {
  History h;
  h.commit("@anna", "t", "two", {add("a", "h"), add("b", "h")});
  const Revision& r = *h.revision(1);
  for (std::uint64_t after :
       {std::uint64_t{2}, std::uint64_t{3}, std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max() - 1,
        std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(after);
    RevisionPage page = h.revision_page(r, after, 1000);
    EXPECT_TRUE(page.changes.empty());
    EXPECT_FALSE(page.more);
  }
}

TEST(ServerHistory, RollbackFindsTheContentUnderTheEarlierName) {
  History h = four_revisions();
  // b.txt is deleted at head; at revision 2 it was a.txt with h2.
  auto back = h.rollback_change("b.txt", 2);
  ASSERT_TRUE(std::holds_alternative<Change>(back));
  const Change& c = std::get<Change>(back);
  EXPECT_EQ(c.op, "add");
  EXPECT_EQ(c.hash, "h2");
  EXPECT_EQ(c.rolled_back_to, 2u);

  auto edit_back = h.rollback_change("keep.txt", 1);
  ASSERT_TRUE(std::holds_alternative<Change>(edit_back));
  EXPECT_EQ(std::get<Change>(edit_back).op, "edit");
  EXPECT_EQ(std::get<Change>(edit_back).base->revision, 1u);

  EXPECT_EQ(std::get<RollbackError>(h.rollback_change("b.txt", 9)), RollbackError::UnknownRevision);
  EXPECT_EQ(std::get<RollbackError>(h.rollback_change("b.txt", 4)), RollbackError::NoContent);
  EXPECT_EQ(std::get<RollbackError>(h.rollback_change("never.txt", 1)), RollbackError::NoContent);
}

}  // namespace
}  // namespace testserver
