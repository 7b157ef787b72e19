// Feed events applied to a view held in memory, and to one backed by a real state database.
#include "cache/cache.h"

#include "store/testutil.h"
#include "workspace/server_view.h"

#include <gtest/gtest.h>

namespace norvane::cache {
namespace {

// 64 lower-case hex digits, the form the hash check accepts; the rejected cases below differ from
// it in letter case or length.
const std::string kH1(64, 'a');
const std::string kH2(64, 'b');

protocol::FeedEvent event(std::int64_t seq, std::string kind, json::Value::Object payload = {}) {
  return {seq, std::move(kind), std::move(payload)};
}
protocol::FeedEvent revision_event(std::int64_t seq, json::Value revision) {
  return event(seq, "revision", {{"revision", std::move(revision)}});
}
protocol::RevisionChange change(std::string op, std::string path, std::optional<std::string> hash = std::nullopt,
                                std::optional<std::uint64_t> size = std::nullopt,
                                std::optional<std::string> from = std::nullopt) {
  protocol::RevisionChange c;
  c.op = std::move(op);
  c.path = std::move(path);
  c.hash = std::move(hash);
  c.size = size;
  c.from = std::move(from);
  return c;
}

// The map is made const and put in `files` directly, not through install_files(), so the view
// doesn't count it as its own and the first change to it must make a copy.
ServerView view_with(ServerFiles files, std::int64_t cursor = 10) {
  ServerView v;
  v.files = std::make_shared<const ServerFiles>(std::move(files));
  v.cursor = cursor;
  v.loaded = true;
  return v;
}

TEST(ApplyFeedEvents, RevisionChanges) {
  struct Case {
    const char* name;
    std::vector<protocol::RevisionChange> changes;
    ServerFiles files;
    DirtyPaths changed;
  };
  // Both entries start at revision 1, while the changes arrive as revision 7, so the last number
  // of an expected entry tells whether it was written anew.
  const ServerFiles start{{"a", {kH1, 1, 1}}, {"m", {kH1, 2, 1}}};
  // A rejected change leaves both the map and the changed paths untouched. An accepted one that
  // has nothing to store, such as a delete of "q" or an edit without a size, keeps the map but
  // still reports its path.
  const std::vector<Case> cases = {
      {"add", {change("add", "n", kH2, 5)}, {{"a", {kH1, 1, 1}}, {"m", {kH1, 2, 1}}, {"n", {kH2, 5, 7}}}, {"n"}},
      {"edit then delete, the last wins",
       {change("edit", "a", kH2, 3), change("delete", "a")},
       {{"m", {kH1, 2, 1}}},
       {"a"}},
      {"move", {change("rename", "z", kH2, 4, "m")}, {{"a", {kH1, 1, 1}}, {"z", {kH2, 4, 7}}}, {"m", "z"}},
      {"delete of a path not held", {change("delete", "q")}, start, {"q"}},
      {"upper-case hash", {change("edit", "a", std::string(64, 'A'), 3)}, start, {}},
      {"63 digits", {change("edit", "a", std::string(63, 'a'), 3)}, start, {}},
      {"invalid path", {change("add", "x/../y", kH2, 3)}, start, {}},
      {"invalid old path", {change("rename", "b", kH2, 3, "/m")}, start, {}},
      {"no size keeps the entry", {change("edit", "a", kH2)}, start, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerView v = view_with(start);
    // A second holder of the map, as a reader would be, which forces the copy before any change.
    auto reader = v.files;
    FeedBatch batch;
    batch.events = {revision_event(11, json::Value(std::uint64_t{7}))};
    batch.revisions[7] = c.changes;
    auto changes = apply_feed_events(v, std::move(batch), "@me");
    EXPECT_EQ(*v.files, c.files);
    EXPECT_EQ(changes.changed_paths, c.changed);
    EXPECT_EQ(v.pending, c.changed);  // no database: the rows stay pending
    EXPECT_EQ(*reader, start);        // a reader's map never changes under it
    EXPECT_EQ(v.cursor, 11);
  }
}

TEST(ApplyFeedEvents, RevisionNumbersThatAreNotNonNegativeIntegersReadAsZero) {
  // Each of these is no unsigned integer, so the event names revision 0 and the changes listed
  // under 7 are left alone.
  for (json::Value number : {json::Value("7"), json::Value(-7), json::Value(7.0), json::Value(nullptr)}) {
    ServerView v = view_with({});
    FeedBatch batch;
    batch.events = {revision_event(11, number)};
    batch.revisions[7] = {change("add", "seven", kH1, 1)};
    // Filling revision 0 shows that the fallback number is really looked up: "zero" is added and
    // "seven" is not.
    batch.revisions[0] = {change("add", "zero", kH1, 1)};
    apply_feed_events(v, std::move(batch), "@me");
    EXPECT_EQ(v.files->size(), 1u);
    EXPECT_TRUE(v.files->contains("zero"));
  }
}

TEST(ApplyFeedEvents, LocksUnlocksAndMembers) {
  ServerView v = view_with({});
  // One lock for each outcome: "same" comes back equal, "renamed" comes back with another display
  // name, and "gone" is absent from the new list.
  v.locks = {{"same", {"@a", "A", "d", "D"}}, {"renamed", {"@a", "A", "d", "D"}}, {"gone", {"@a", "A", "d", "D"}}};
  FeedBatch batch;
  // Of the four unlocks, only 14 and 15 carry the boolean true. 14 loses its paths because 5 is
  // not a text, and 15 has an empty holder because 3 is not one either. Event 16 fails on the
  // exact match of "removed", and 17 names another member.
  batch.events = {
      event(11, "lock"),
      event(12, "unlock", {{"forced", false}, {"paths", json::Value::Array{"x"}}}),
      event(13, "unlock", {{"forced", "true"}}),
      event(14, "unlock", {{"forced", true}, {"paths", json::Value::Array{"p", 5}}, {"holder", "@a"}, {"by", "@b"}}),
      event(15, "unlock", {{"forced", true}, {"paths", json::Value::Array{"p", "q"}}, {"holder", 3}}),
      event(16, "member", {{"change", "Removed"}, {"handle", "@me"}}),
      event(17, "member", {{"change", "removed"}, {"handle", "@other"}}),
      event(9, "something else"),
  };
  batch.locks =
      Locks{{"same", {"@a", "A", "d", "D"}}, {"renamed", {"@a", "A2", "d", "D"}}, {"new", {"@b", "B", "e", "E"}}};
  // Lower than the largest seq, so the final cursor of 17 has to come from the events; the event
  // with seq 9, applied last, must not lower it.
  batch.cursor = 15;
  auto changes = apply_feed_events(v, std::move(batch), "@Me");
  EXPECT_EQ(changes.forced_unlocks, (std::vector<ForcedUnlock>{{{}, "@a", "@b"}, {{"p", "q"}, "", ""}}));
  EXPECT_FALSE(changes.removed_from_project);
  // "same" is missing here because its holder record is equal in both lists.
  EXPECT_EQ(changes.changed_paths, (DirtyPaths{"gone", "new", "renamed"}));
  // The lock and unlock events set the mark, and the list in the same batch cleared it.
  EXPECT_FALSE(v.locks_stale);
  EXPECT_EQ(v.locks.size(), 3u);
  EXPECT_EQ(v.cursor, 17);

  // Without a lock list the locks stay marked stale; the user's handle in another case removes them.
  FeedBatch next;
  // No lock list comes with this batch, so the unlock leaves the mark set and the three known
  // locks in place.
  next.events = {event(18, "unlock"), event(19, "member", {{"change", "removed"}, {"handle", "@ME"}})};
  changes = apply_feed_events(v, std::move(next), "@me");
  EXPECT_TRUE(v.locks_stale);
  EXPECT_TRUE(changes.removed_from_project);
  EXPECT_EQ(v.locks.size(), 3u);
}

TEST(ApplyFeedEvents, AnEmptyBatchMovesTheCursorTakesAFirstEpochAndWritesWhatWasLeftPending) {
  // A real database is needed here, because pending paths are cleared only once their rows have
  // been written.
  store::testing::TempFolder dir;
  auto db = local_db::StateDb::open(dir.path(), "ws");
  ASSERT_TRUE(db) << db.error().text();
  ServerView v = view_with({{"a", {kH1, 1, 1}}}, 10);
  v.db = *db;
  // Stands for a path whose row an earlier write did not store; no event in the batch names it.
  v.pending = {"a"};
  FeedBatch batch;
  batch.cursor = 30;
  batch.epoch = "e1";
  // The write of "a" is not reported as a change, since this batch changed neither a file nor a
  // lock.
  EXPECT_EQ(apply_feed_events(v, std::move(batch), "@me"), ViewChanges{});
  EXPECT_EQ(v.cursor, 30);
  EXPECT_EQ(v.epoch, std::optional<std::string>("e1"));
  EXPECT_TRUE(v.pending.empty());
  auto stored = (*db)->load_server_view();
  ASSERT_TRUE(stored);
  // Read back from the database, so this checks the stored record and not just the view in memory.
  EXPECT_EQ(stored->cursor, 30);
  EXPECT_EQ(*stored->files, *v.files);

  // An epoch once held is never replaced here, and the cursor never goes back.
  FeedBatch older;
  // Both the batch's cursor of 5 and its event's seq of 4 lie behind the view's 30.
  older.cursor = 5;
  older.epoch = "e2";
  older.events = {event(4, "other")};
  apply_feed_events(v, std::move(older), "@me");
  EXPECT_EQ(v.cursor, 30);
  EXPECT_EQ(v.epoch, std::optional<std::string>("e1"));
}

}  // namespace
}  // namespace norvane::cache
