/*
 * Checks the planning half of a submit without a server: hand-made snapshots and lists of changes
 * go through prepare(), nothing_to_submit(), match_refusal() and take_refusals(), and the
 * resulting tables, paths and messages are compared exactly. Snap gathers files, bases, changelist
 * and states, and build() copies them into a snapshot that later changes to the Snap don't reach.
 * The states are written by the tests and not worked out from the files, so a case has to keep the
 * two in step itself. The refusal tests work on copies of their lists, since take_refusals()
 * erases from the one it is given.
 */
#include <gtest/gtest.h>

#include "ops/ops.h"
#include "ops/submit.h"

namespace norvane::ops::submit {
namespace {

using protocol::AddChange;
using protocol::ChangeOp;
using protocol::DeleteChange;
using protocol::EditChange;
using protocol::RenameChange;

struct Snap {
  scan::ScanResult scan;
  local_db::ServerFiles server;
  local_db::BaseMap base;
  local_db::Changelist changelist;
  workspace::FileStates states;
  workspace::ServerLocks locks;

  // Apart from path and hash, each local file gets the same values, so a difference from the
  // served one shows in the hash.
  Snap& local(const std::string& path, const std::string& hash) {
    scan.files[path] = scan::LocalFile{3, 1, hash, true};
    return *this;
  }
  Snap& served(const std::string& path, const std::string& hash, std::int64_t revision = 1) {
    server[path] = local_db::ServerFile{hash, 3, revision};
    return *this;
  }
  workspace::StatesSnapshot build() const {
    workspace::StatesSnapshot s;
    s.scan = std::make_shared<const scan::ScanResult>(scan);
    s.server_files = std::make_shared<const local_db::ServerFiles>(server);
    s.local.base = std::make_shared<const local_db::BaseMap>(base);
    s.local.changelist = changelist;
    s.comparison.states = states;
    s.locks = locks;
    return s;
  }
};

std::vector<std::string> paths_of(const std::vector<ChangeOp>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) out.emplace_back(change_paths(c).path);
  return out;
}

TEST(ConflictTable, AFirstReasonStaysAndEntriesComeInPathOrder) {
  ConflictTable t;
  EXPECT_TRUE(t.add("b", "one", true));
  EXPECT_TRUE(t.add("a", "two"));
  EXPECT_FALSE(t.add("b", "three"));
  // The naming flag of a rejected add is dropped with its reason: the entry for a stays false
  // below.
  EXPECT_FALSE(t.add("a", "four", true));
  EXPECT_EQ(t.entries(), (std::vector<Conflict>{{"a", "two", false}, {"b", "one", true}}));
}

// Positions matter, as match_refusal() answers with an index. new.png comes twice, as the target
// of the rename at 1 and as the edit at 4.
const std::vector<ChangeOp> kChanges = {
    EditChange{"a.png", "h1", 1, {1, "h0"}},   RenameChange{"old.png", "new.png", "h2", 1, {1, "h2"}},
    DeleteChange{"gone.png", {1, "h3"}},       AddChange{"add.png", "h4", 1},
    EditChange{"new.png", "h5", 1, {1, "h0"}},
};

TEST(Refusals, MatchByPathOrRenameSource) {
  struct Case {
    std::string path;
    std::optional<std::size_t> want;
  };
  // The refusals below aren't about an outdated source, so a change's own path fits best. old.png
  // still finds the rename at 1 through its source, with rank 2. For new.png both 1 and 4 rank 3,
  // and the earlier one stays.
  const Case cases[] = {
      {"a.png", 0},
      {"old.png", 1},
      {"new.png", 1},
      {"gone.png", 2},
      {"add.png", 3},
      {"other.png", std::nullopt},
      {"A.png", std::nullopt},  // exact bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_refusal(kChanges, {c.path, "locked-by-other", "Locked."}, {}), c.want) << c.path;
  }
}

TEST(Refusals, EnterTheChangesPathOnceAndDropTheRefused) {
  Snap s;
  s.served("a.png", "h0").served("old.png", "h2").served("gone.png", "h3");
  const auto snapshot = s.build();
  ConflictTable table;
  table.add("add.png", "already here");
  auto to_send = kChanges;
  take_refusals(table, to_send,
                {{"old.png", "outdated", "The base is old."},
                 {"new.png", "unsafe-name", "Bad name..."},  // same change: its first reason stays
                 {"add.png", "already-exists", "Taken."},    // in the table already
                 {"nowhere.png", "outdated", "?"},
                 {"gone.png", "case-only-rename", "Only case."}},
                snapshot);
  // The first refusal names old.png but is entered under the rename's own path, new.png. The
  // unsafe-name one ranks the taken rename 1 and the untaken edit at new.png 3, so it picks the
  // edit, and the entry at that path keeps its outdated reason and false flag. nowhere.png matches
  // no change and leaves no entry, and case-only-rename sets the naming flag of gone.png.
  EXPECT_EQ(table.entries(), (std::vector<Conflict>{{"add.png", "already here", false},
                                                    {"gone.png", "Only case", true},
                                                    {"new.png", std::string(kOutdatedReason), false}}));
  // Every change whose path is in the table goes, the second change at new.png
  // too.
  EXPECT_EQ(paths_of(to_send), (std::vector<std::string>{"a.png"}));
}

// a.png moves to b.png and c.png into a.png's old place: a refusal of a.png names the move that leaves
// it when it is about the source's version, the one that ends there otherwise, and a second refusal of
// a.png the other move.
TEST(Refusals, APathTwoMovesShareIsMatchedByWhatTheRefusalIsAbout) {
  Snap s;
  s.served("a.png", "h1").served("c.png", "h3");
  // Moves are keyed by the new place and name the old one. These two describe the same chain as
  // the changes below, and take_refusals() hands them to renames_waiting().
  s.changelist.moves["b.png"] = local_db::MoveEntry{"a.png", false};
  s.changelist.moves["a.png"] = local_db::MoveEntry{"c.png", false};
  const auto snapshot = s.build();
  const std::vector<ChangeOp> chain = {RenameChange{"a.png", "b.png", "h1", 3, {1, "h1"}},
                                       RenameChange{"c.png", "a.png", "h3", 3, {1, "h3"}}};
  const std::string waits =
      "c.png can only move to a.png together with a.png's move to b.png, which this submit leaves out: submit both "
      "moves together.";
  struct Case {
    std::vector<protocol::Refused> refused;
    std::vector<Conflict> conflicts;
    std::vector<std::string> left;
  };
  // With missing-content the move ending at a.png is taken out and the one to b.png can go alone.
  // With outdated the move to b.png is refused, and the other, though not refused itself, waits
  // and leaves the list too. Of two equal refusals the second goes to the move not yet taken,
  // which empties the list.
  const Case cases[] = {
      {{{"a.png", "missing-content", "No content."}},
       {{"a.png", "the server no longer has its content", false}},
       {"b.png"}},
      {{{"a.png", "outdated", "Old base."}},
       {{"a.png", waits, false}, {"b.png", std::string(kOutdatedReason), false}},
       {}},
      {{{"a.png", "locked-by-other", "Held."}, {"a.png", "locked-by-other", "Held."}},
       {{"a.png", "checked out by someone else", false}, {"b.png", "checked out by someone else", false}},
       {}},
  };
  for (const auto& c : cases) {
    ConflictTable table;
    auto to_send = chain;
    take_refusals(table, to_send, c.refused, snapshot);
    EXPECT_EQ(table.entries(), c.conflicts) << c.refused.front().code;
    EXPECT_EQ(paths_of(to_send), c.left) << c.refused.front().code;
  }
}

TEST(Prepare, ConflictsBeforeSending) {
  Snap s;
  // theirs.png and stale.png are served at revisions 3 and 4 while their bases below are at 1.
  // What sets them apart is that theirs.png was edited (t1 against t0) and stale.png was not.
  s.served("Art/x.png", "x0").served("edited.png", "e0").served("theirs.png", "t0", 3).served("stale.png", "s0", 4);
  s.served("locked.png", "l0");
  // Two of these names can't go: CON.txt is a reserved device name on Windows, and the folder of
  // art/y.png differs from that of Art/x.png by case alone.
  s.local("Art/x.png", "x0").local("art/y.png", "y1").local("CON.txt", "c1").local("edited.png", "e1");
  s.local("unbased.png", "u1").local("theirs.png", "t1").local("stale.png", "s0").local("locked.png", "l0");
  s.local("good.png", "g1").local("mine.png", "m0");
  s.served("mine.png", "m0");
  // unbased.png is the one local file with neither a base here nor an entry in the changelist,
  // which makes it an edit without a base.
  s.base = {{"Art/x.png", {1, "x0"}}, {"edited.png", {1, "e0"}}, {"theirs.png", {1, "t0"}},
            {"stale.png", {1, "s0"}}, {"locked.png", {1, "l0"}}, {"mine.png", {1, "m0"}}};
  s.changelist.add = {"art/y.png", "CON.txt", "good.png"};
  s.states = {{"art/y.png", workspace::MarkedForAdd{}},      {"CON.txt", workspace::MarkedForAdd{}},
              {"good.png", workspace::MarkedForAdd{}},       {"edited.png", workspace::Modified{}},
              {"unbased.png", workspace::Modified{}},        {"theirs.png", workspace::Outdated{3, true}},
              {"stale.png", workspace::Outdated{4, false}},  {"locked.png", workspace::LockedByOther{"@bo", "Bo"}},
              {"mine.png", workspace::CheckedOutByMe{false}}};
  const auto snapshot = s.build();

  auto p = prepare(snapshot, {}, {});
  EXPECT_EQ(paths_of(p.to_send), (std::vector<std::string>{"good.png", "edited.png"}));
  // Held-back changes are listed as planned too, with the unbased edit last, whereas to_send keeps
  // just the two without a conflict.
  EXPECT_EQ(p.planned, (std::vector<std::string>{"CON.txt", "art/y.png", "good.png", "edited.png", "unbased.png"}));
  EXPECT_EQ(p.outdated_with_edits, (std::vector<std::string>{"theirs.png"}));
  EXPECT_EQ(p.release, (std::vector<std::string>{"mine.png"}));
  auto entries = p.conflicts.entries();
  // stale.png and locked.png are absent from the table: without named paths prepare() gives them
  // no reason. The size is asserted because the indexing below depends on it.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].path, "CON.txt");
  EXPECT_TRUE(entries[0].naming);
  EXPECT_EQ(entries[1].path, "art/y.png");
  EXPECT_EQ(entries[1].reason, "clashes with “Art” when case or accents are ignored");
  EXPECT_TRUE(entries[1].naming);
  EXPECT_EQ(entries[2], (Conflict{"theirs.png", std::string(kOutdatedReason), false}));
  EXPECT_EQ(entries[3], (Conflict{"unbased.png", std::string(kNoBaseReason), false}));

  // Named paths that are not planned explain themselves.
  auto named = prepare(snapshot, {"edited.png", "stale.png", "locked.png", "theirs.png"}, {"edited.png"});
  EXPECT_EQ(paths_of(named.to_send), (std::vector<std::string>{"edited.png"}));
  // mine.png lies outside the release paths given, and edited.png is modified.
  EXPECT_TRUE(named.release.empty());
  // theirs.png gets its reason twice, as a named path and as an outdated edit, and is in the table
  // once.
  EXPECT_EQ(named.conflicts.entries(), (std::vector<Conflict>{{"locked.png", "checked out by @bo", false},
                                                              {"stale.png", std::string(kOutdatedReason), false},
                                                              {"theirs.png", std::string(kOutdatedReason), false}}));
}

TEST(NothingToSubmit, ReasonsForNamedPathsAndTheOutdatedSummary) {
  Snap s;
  // With states alone and no files or changelist there is nothing to plan, so the messages rest on
  // the states and on outdated_with_edits, which prepare() fills before it returns early.
  s.states = {{"a.png", workspace::Outdated{2, true}},
              {"b.png", workspace::Outdated{2, true}},
              {"stale.png", workspace::Outdated{3, false}},
              {"theirs.png", workspace::LockedByOther{"@bo", "Bo"}},
              {"there.png", workspace::LockedByMeElsewhere{"laptop"}}};
  const auto snapshot = s.build();
  auto message = [&](const std::vector<std::string>& paths) {
    return nothing_to_submit(prepare(snapshot, paths, {}), snapshot, paths);
  };
  EXPECT_EQ(message({"theirs.png"}),
            "Nothing was submitted. theirs.png is checked out by @bo, so you "
            "can't submit it.");
  EXPECT_EQ(message({"stale.png", "there.png"}),
            "Nothing was submitted. stale.png hasn't changed here, and the "
            "server has a newer version. there.png is "
            "checked out by you on laptop, so submit it from there.");
  // Without named paths only the outdated edits speak.
  EXPECT_EQ(message({}),
            "Nothing was submitted. Someone submitted newer versions of a.png, "
            "b.png, so your changes can't be "
            "submitted; run 'norvane revert -f //a.png //b.png' to get the "
            "newer versions, after saving a copy of your "
            "work.");
  // Someone else's lock on a file that wasn't named gives no reason, and the result is nullopt
  // rather than a message without one.
  Snap quiet;
  quiet.states = {{"theirs.png", workspace::LockedByOther{"@bo", "Bo"}}};
  const auto q = quiet.build();
  EXPECT_EQ(nothing_to_submit(prepare(q, {}, {}), q, {}), std::nullopt);
}

TEST(NoCommit, TheMessageByWhatStoodInTheWay) {
  auto table = [](std::vector<Conflict> entries) {
    ConflictTable t;
    for (auto& e : entries) t.add(e.path, e.reason, e.naming);
    return t;
  };
  const std::string outdated(kOutdatedReason);
  struct Case {
    ConflictTable t;
    std::optional<std::string> last;
    std::string want;
  };
  // In the first case the line for b.png outranks the last commit message, which is dropped, and
  // a.png goes to the summary at the end although it sorts first. The third case has an empty
  // table and a commit message; with neither, as in the last, the fixed sentence remains.
  const Case cases[] = {
      {table({{"b.png", "checked out by @bo"}, {"a.png", outdated}}), "Locked.",
       "Nothing was submitted:\n  b.png: checked out by @bo\nSomeone submitted "
       "a newer version of a.png, so your "
       "changes can't be submitted; run 'norvane revert -f //a.png' to get the "
       "newer version, after saving a copy of "
       "your work."},
      {table({{"b.png", "checked out by @bo"}, {"c.png", "bad"}}), std::nullopt,
       "Nothing was submitted:\n  b.png: checked out by @bo\n  c.png: bad"},
      {table({}), "Another submit landed first.", "Another submit landed first. Nothing was submitted."},
      {table({{"a.png", outdated}}), std::nullopt,
       "Nothing was submitted. Someone submitted a newer version of a.png, so "
       "your changes can't be submitted; run "
       "'norvane revert -f //a.png' to get the newer version, after saving a "
       "copy of your work."},
      {table({}), std::nullopt, "Nothing was submitted, as the server accepted none of the changes."},
  };
  for (const auto& c : cases) EXPECT_EQ(no_commit_message(c.t, c.last), c.want);
}

}  // namespace
}  // namespace norvane::ops::submit
