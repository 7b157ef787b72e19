// Revert against the test server: every class of pending work, force and its refusal, moves put back.
#include "ops/revert.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "ops/add.h"
#include "ops/checkout.h"
#include "ops/moves.h"
#include "ops/pull.h"
#include "ops/submit.h"
#include "ops/testutil.h"
#include "transfer/files.h"
#include "workspace/workspace.h"

namespace norvane::ops::revert {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Scenario;
using Paths = std::vector<std::string>;

class RevertScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s.start());
    s.commit({{"a.txt", "alpha"},
              {"b.txt", "beta"},
              {"c.txt", "gamma"},
              {"d/d.txt", "delta"},
              {"m.txt", "moved"},
              {"e.txt", "epsilon"}});
    auto pulled = async::block_on(pull::pull(*s.ws, {}, false));
    ASSERT_TRUE(pulled) << pulled.error().text();
  }
  OpResult<std::optional<RevertResult>> run(Paths paths, bool force = false) {
    return async::block_on(revert(*s.ws, std::move(paths), force));
  }
  void change(const std::function<void(local_db::Changelist&)>& edit) {
    auto guard = async::block_on(workspace::lock_state(*s.ws));
    edit(guard->changelist);
    ASSERT_TRUE(s.ws->save_changelist(*guard));
  }
  void move(const std::string& from, const std::string& to) {
    auto m = async::block_on(moves::move_paths(*s.ws, {from}, to, false));
    ASSERT_TRUE(m) << m.error().text();
  }
  // `marked` is on disk as the server had it, then the server made `other` (the other shape at that place:
  // a folder where the file was, or a file where its folder was) and this workspace pulled it, then the
  // server brought `marked` back (not pulled here), and `marked` is pending delete.
  void stand_other_shape_in_the_way(const std::string& marked, const std::string& other) {
    s.commit({{marked, "marked"}});
    ASSERT_TRUE(async::block_on(pull::pull(*s.ws, {marked, other}, false)));
    s.commit({{marked, std::nullopt}, {other, "other shape"}});
    ASSERT_TRUE(async::block_on(pull::pull(*s.ws, {marked, other}, false)));
    ASSERT_EQ(s.read(other), "other shape");
    s.commit({{other, std::nullopt}, {marked, "back"}});
    change([&](auto& cl) { cl.del.insert(marked); });
  }
  // The moves the stored changelist records.
  nlohmann::json recorded() { return nlohmann::json::parse(s.stored_changelist())["moves"]; }
  Scenario s;
};

// One case per class of pending work; each is reverted by naming its paths.
TEST_F(RevertScenario, EveryClassIsUndone) {
  // checked out, unedited
  ASSERT_TRUE(async::block_on(checkout::checkout(*s.ws, {"c.txt"})));
  // added
  s.write("new.txt", "brand new");
  change([](auto& cl) { cl.add.insert("new.txt"); });
  // deleted, with its folder
  fs::remove_all(s.root / "d");
  change([](auto& cl) {
    cl.del.insert("d/d.txt");
    cl.del_folders.insert("d");
  });
  // moved, unedited
  s.set_read_only("m.txt", false);
  fs::rename(s.root / "m.txt", s.root / "m2.txt");
  change([](auto& cl) { cl.record_move("m.txt", "m2.txt", false); });
  // edited without a check-out
  s.set_read_only("e.txt", false);
  s.write("e.txt", "scribbled");

  const struct {
    const char* what;
    Paths paths;
    bool force;
    std::function<void(const RevertResult&)> check;
  } cases[] = {
      {"checked out",
       {"c.txt"},
       false,
       [&](const RevertResult& r) {
         EXPECT_THAT(r.released, ElementsAre("c.txt"));
         EXPECT_FALSE(s.writable("c.txt"));
       }},
      {"added",
       {"new.txt"},
       false,
       [&](const RevertResult& r) {
         EXPECT_THAT(r.unmarked_add, ElementsAre("new.txt"));
         EXPECT_EQ(s.read("new.txt"), "brand new");
       }},
      {"deleted",
       {"d"},
       false,
       [&](const RevertResult& r) {
         EXPECT_THAT(r.restored, ElementsAre("d/d.txt"));
         EXPECT_EQ(s.read("d/d.txt"), "delta");
         EXPECT_FALSE(s.writable("d/d.txt"));
       }},
      {"moved",
       {"m2.txt"},
       false,
       [&](const RevertResult& r) {
         EXPECT_THAT(r.moved_back, ElementsAre(Move{"m.txt", "m2.txt"}));
         EXPECT_EQ(s.read("m.txt"), "moved");
         EXPECT_FALSE(fs::exists(s.root / "m2.txt"));
       }},
      {"edited, forced",
       {"e.txt"},
       true,
       [&](const RevertResult& r) {
         EXPECT_THAT(r.reverted, ElementsAre("e.txt"));
         EXPECT_EQ(s.read("e.txt"), "epsilon");
       }},
  };

  // Without force the edit alone is refused, and nothing is touched.
  auto refused = run({"e.txt"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<OpError::NeedsForce>());
  EXPECT_EQ(refused.error().text(), "Reverting would throw away your changes to e.txt; pass -f to throw them away.");
  EXPECT_EQ(s.read("e.txt"), "scribbled");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = run(c.paths, c.force);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(*r);
    c.check(**r);
  }
  EXPECT_EQ(s.stored_changelist(), R"({"add":[],"del":[],"delFolders":[],"moves":{}})");
  auto locks = s.server->api("GET", "/api/projects/" + s.project + "/locks", nullptr, s.boss_token).json();
  EXPECT_TRUE(locks["locks"].empty());
  auto nothing = run({});
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
}

// Moves that take one another's places (a file moved away and another moved into its old place, or two
// files swapped) are put back with force without one file's content ending up lost or at another's
// path: each move goes back once the place it needs is free, and moves that hold each other's places
// stay recorded.
TEST_F(RevertScenario, ChainedMovesGoBackInTheirOrderWithForce) {
  const struct {
    const char* what;
    std::function<void()> make;
    Paths paths;
    std::function<void(const RevertResult&)> check;
  } cases[] = {
      {"a file moved into the old place of another",
       [&] {
         move("b.txt", "n.txt");
         move("c.txt", "b.txt");
       },
       {"b.txt", "c.txt", "n.txt"},
       [&](const RevertResult& r) {
         EXPECT_THAT(r.moved_back, ElementsAre(Move{"b.txt", "n.txt"}, Move{"c.txt", "b.txt"}));
         EXPECT_EQ(s.read("b.txt"), "beta");
         EXPECT_EQ(s.read("c.txt"), "gamma");
         EXPECT_FALSE(fs::exists(s.root / "n.txt"));
       }},
      {"the same, the file in the old place edited",
       [&] {
         move("m.txt", "o.txt");
         move("e.txt", "m.txt");
         s.set_read_only("m.txt", false);
         s.write("m.txt", "my edit");
       },
       {"e.txt", "m.txt", "o.txt"},
       [&](const RevertResult& r) {
         EXPECT_THAT(r.reverted, ElementsAre("e.txt"));
         EXPECT_EQ(s.read("m.txt"), "moved");
         EXPECT_EQ(s.read("e.txt"), "epsilon");
         EXPECT_FALSE(fs::exists(s.root / "o.txt"));
       }},
      {"two files swapped, one of them checked out",
       [&] {
         ASSERT_TRUE(async::block_on(checkout::checkout(*s.ws, {"a.txt"})));
         move("a.txt", "x.txt");
         move("d/d.txt", "a.txt");
         move("x.txt", "d/d.txt");
       },
       {"a.txt", "d", "x.txt"},
       [&](const RevertResult&) {
         // Both contents are still there, each where the changelist says it is.
         if (recorded().empty()) {
           EXPECT_EQ(s.read("a.txt"), "alpha");
           EXPECT_EQ(s.read("d/d.txt"), "delta");
         } else {
           EXPECT_EQ(recorded()["a.txt"]["from"], "d/d.txt");
           EXPECT_EQ(recorded()["d/d.txt"]["from"], "a.txt");
           EXPECT_EQ(s.read("a.txt"), "delta");
           EXPECT_EQ(s.read("d/d.txt"), "alpha");
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    auto r = run(c.paths, true);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(*r);
    c.check(**r);
  }
  const auto left = recorded();
  EXPECT_FALSE(left.contains("b.txt"));
  EXPECT_FALSE(left.contains("n.txt"));
  EXPECT_FALSE(left.contains("m.txt"));
  EXPECT_FALSE(left.contains("o.txt"));
}

// One end of a chain or ring of moves reverted with force: the file in the old place it goes back to
// is another move's, and that move goes back with it, so no moved file is deleted from under its
// record. A move whose own old place holds a file of no move stays, and so does the one waiting on it.
TEST_F(RevertScenario, RevertingOneEndOfChainedMovesTakesBackTheMoveInItsPlace) {
  const struct {
    const char* what;
    std::function<void()> make;
    Paths paths;
    std::map<std::string, std::optional<std::string>> files;
    nlohmann::json moves;
  } cases[] = {
      {"a file moved into the old place of another, the other reverted",
       [&] {
         move("b.txt", "n.txt");
         move("a.txt", "b.txt");
       },
       {"n.txt"},
       {{"a.txt", "alpha"}, {"b.txt", "beta"}, {"n.txt", std::nullopt}},
       nlohmann::json::object()},
      {"the same, the reverted file edited",
       [&] {
         move("c.txt", "p.txt");
         move("m.txt", "c.txt");
         s.set_read_only("p.txt", false);
         s.write("p.txt", "my edit");
       },
       {"p.txt"},
       {{"m.txt", "moved"}, {"c.txt", "gamma"}, {"p.txt", std::nullopt}},
       nlohmann::json::object()},
      {"the file moved in came from a place that now holds a file of its own",
       [&] {
         move("c.txt", "q.txt");
         move("e.txt", "c.txt");
         s.write("e.txt", "new here");
       },
       {"q.txt"},
       {{"e.txt", "new here"}, {"c.txt", "epsilon"}, {"q.txt", "gamma"}},
       {{"c.txt", {{"from", "e.txt"}, {"detected", false}}}, {"q.txt", {{"from", "c.txt"}, {"detected", false}}}}},
      {"two files swapped, one end reverted",
       [&] {
         move("a.txt", "t.txt");
         move("b.txt", "a.txt");
         move("t.txt", "b.txt");
       },
       {"a.txt"},
       {{"a.txt", "beta"}, {"b.txt", "alpha"}, {"t.txt", std::nullopt}},
       {{"a.txt", {{"from", "b.txt"}, {"detected", false}}},
        {"b.txt", {{"from", "a.txt"}, {"detected", false}}},
        {"c.txt", {{"from", "e.txt"}, {"detected", false}}},
        {"q.txt", {{"from", "c.txt"}, {"detected", false}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    auto r = run(c.paths, true);
    ASSERT_TRUE(r) << r.error().text();
    for (const auto& [path, bytes] : c.files) EXPECT_EQ(s.read(path), bytes) << path;
    EXPECT_EQ(recorded(), c.moves);
  }
}

TEST_F(RevertScenario, EditedCheckOutIsSkippedWithoutForceAndDiscardedWithIt) {
  ASSERT_TRUE(async::block_on(checkout::checkout(*s.ws, {"a.txt", "b.txt"})));
  s.write("a.txt", "my work");
  auto r = run({});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_THAT((*r)->skipped, ElementsAre("a.txt"));
  EXPECT_THAT((*r)->released, ElementsAre("b.txt"));
  EXPECT_EQ(s.read("a.txt"), "my work");
  EXPECT_TRUE(s.writable("a.txt"));

  auto forced = run({}, true);
  ASSERT_TRUE(forced) << forced.error().text();
  EXPECT_THAT((*forced)->discarded, ElementsAre("a.txt"));
  EXPECT_THAT((*forced)->released, ElementsAre("a.txt"));
  EXPECT_EQ(s.read("a.txt"), "alpha");
  EXPECT_FALSE(s.writable("a.txt"));
}

// A new file added at a moved file's old place, thrown away by -f as the move goes back: the old place
// holds the server's file again, so its add goes with it, and the file's later edits can be submitted.
TEST_F(RevertScenario, AnAddAtAMovesOldPlaceGoesWithTheFileForceThrowsAway) {
  const struct {
    const char* what;
    std::string source, target;
    bool edited;  // the moved file edited: its old place comes back from the server
  } cases[] = {
      {"the moved file as it was", "m.txt", "m2.txt", false},
      {"the moved file edited", "c.txt", "c2.txt", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    move(c.source, c.target);
    if (c.edited) {
      s.set_read_only(c.target, false);
      s.write(c.target, "moved and edited");
    }
    s.write(c.source, "new at the old place");
    auto added = async::block_on(add::add(*s.ws, {c.source}));
    ASSERT_TRUE(added) << added.error().text();
    auto r = run({c.target}, true);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(*r);
    EXPECT_NE(s.read(c.source), "new at the old place");
    EXPECT_FALSE(fs::exists(s.root / c.target));
    EXPECT_EQ(s.stored_changelist(), R"({"add":[],"del":[],"delFolders":[],"moves":{}})");

    ASSERT_TRUE(async::block_on(checkout::checkout(*s.ws, {c.source})));
    s.write(c.source, "edited later");
    auto submitted = async::block_on(submit::submit(*s.ws, {c.source}, {}, "an edit"));
    ASSERT_TRUE(submitted) << submitted.error().text();
    ASSERT_TRUE(*submitted);
    EXPECT_THAT((*submitted)->submitted, ElementsAre(c.source));
  }
}

TEST_F(RevertScenario, EditedMoveNeedsForceThenTheSourceComesBackFromTheServer) {
  s.set_read_only("m.txt", false);
  fs::rename(s.root / "m.txt", s.root / "m2.txt");
  s.write("m2.txt", "moved and edited");
  change([](auto& cl) { cl.record_move("m.txt", "m2.txt", false); });
  auto refused = run({"m2.txt"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<OpError::NeedsForce>());
  EXPECT_TRUE(fs::exists(s.root / "m2.txt"));

  auto forced = run({"m2.txt"}, true);
  ASSERT_TRUE(forced) << forced.error().text();
  EXPECT_THAT((*forced)->reverted, ElementsAre("m.txt"));
  EXPECT_EQ(s.read("m.txt"), "moved");
  EXPECT_FALSE(fs::exists(s.root / "m2.txt"));
  EXPECT_EQ(s.stored_changelist(), R"({"add":[],"del":[],"delFolders":[],"moves":{}})");
}

// The moved file is edited and a new file stands at its old place: -f would throw away both, so the
// refusal names both.
TEST_F(RevertScenario, AnEditedMoveWithANewFileAtItsOldPlaceNamesBothInTheRefusal) {
  move("m.txt", "m2.txt");
  s.set_read_only("m2.txt", false);
  s.write("m2.txt", "moved and edited");
  s.write("m.txt", "new at the old place");
  auto refused = run({"m2.txt"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<OpError::NeedsForce>());
  EXPECT_EQ(refused.error().text(),
            "Reverting would throw away your changes to m.txt, m2.txt; pass -f to throw them away.");
  EXPECT_EQ(s.read("m.txt"), "new at the old place");
  EXPECT_EQ(s.read("m2.txt"), "moved and edited");
}

// The other person renamed the file too and this workspace pulled it: the source has no base left, so
// nothing here can be thrown away; the move is taken back by renaming, edits and all, without force.
TEST_F(RevertScenario, AMoveWhoseSourceTheServerRenamedAwayGoesBackWithoutForce) {
  for (const std::string edit : {"", "moved and edited"}) {
    SCOPED_TRACE(edit);
    const std::string target = edit.empty() ? "m2.txt" : "m3.txt";
    const std::string elsewhere = edit.empty() ? "theirs2.txt" : "theirs3.txt";
    move("m.txt", target);
    if (!edit.empty()) {
      s.set_read_only(target, false);
      s.write(target, edit);
    }
    s.commit({{"m.txt", std::nullopt}, {elsewhere, "moved"}});
    auto pulled = async::block_on(pull::pull(*s.ws, {}, false));
    ASSERT_TRUE(pulled) << pulled.error().text();
    ASSERT_EQ(s.stored_base().count("m.txt"), 0u);

    auto r = run({target});
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->moved_back, (std::vector<Move>{{"m.txt", target}}));
    EXPECT_TRUE((*r)->skipped.empty());
    EXPECT_TRUE((*r)->discarded.empty());
    EXPECT_EQ(s.read("m.txt"), edit.empty() ? "moved" : edit);
    EXPECT_FALSE(fs::exists(s.root / target));
    EXPECT_TRUE(recorded().empty());
    // Back where the server has nothing, for the next round.
    fs::remove(s.root / "m.txt");
    s.commit({{"m.txt", "moved"}});
    auto again = async::block_on(pull::pull(*s.ws, {}, true));
    ASSERT_TRUE(again) << again.error().text();
  }
}

// The user saves over a checked-out file while the revert downloads the server's version: their
// save stays, the check-out with it, and the failure names the file.
TEST_F(RevertScenario, AFileSavedWhileItsRestoreDownloadsIsKept) {
  ASSERT_TRUE(async::block_on(checkout::checkout(*s.ws, {"a.txt", "b.txt"})));
  transfer::set_placement_observer([&](const std::string& target) {
    if (target == "a.txt") s.write("a.txt", "saved meanwhile");
  });
  auto r = run({});
  transfer::set_placement_observer({});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("Couldn't restore a.txt ("));
  EXPECT_EQ(s.read("a.txt"), "saved meanwhile");
  EXPECT_TRUE(s.writable("a.txt"));
  auto locks = s.server->api("GET", "/api/projects/" + s.project + "/locks", nullptr, s.boss_token).json();
  ASSERT_EQ(locks["locks"].size(), 1u);
  EXPECT_EQ(locks["locks"][0]["path"], "a.txt");
}

// The same save, seen by the next revert: the save is the user's work, not the server's version the
// first revert meant to put there, so without -f it is skipped, and it stays.
TEST_F(RevertScenario, AFileSavedWhileItsRestoreDownloadsStaysEditedForTheNextRevert) {
  ASSERT_TRUE(async::block_on(checkout::checkout(*s.ws, {"a.txt"})));
  transfer::set_placement_observer([&](const std::string& target) {
    if (target == "a.txt") s.write("a.txt", "saved meanwhile");
  });
  auto first = run({});
  transfer::set_placement_observer({});
  ASSERT_FALSE(first);
  ASSERT_EQ(s.read("a.txt"), "saved meanwhile");

  auto again = run({});
  if (again) {
    ASSERT_TRUE(*again);
    EXPECT_THAT((*again)->skipped, ElementsAre("a.txt"));
  } else {
    EXPECT_TRUE(again.error().is<OpError::NeedsForce>()) << again.error().text();
  }
  EXPECT_EQ(s.read("a.txt"), "saved meanwhile");
}

// A checked-out file moved away: the revert renames it back, restores the server's version over it and
// releases the check-out. The file it renamed into place is the one the restore expects there.
TEST_F(RevertScenario, ACheckedOutMovedFileGoesBackAndIsReleased) {
  ASSERT_TRUE(async::block_on(checkout::checkout(*s.ws, {"m.txt"})));
  move("m.txt", "m2.txt");
  auto r = run({"m2.txt"});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->moved_back, (std::vector<Move>{{"m.txt", "m2.txt"}}));
  EXPECT_THAT((*r)->released, ElementsAre("m.txt"));
  EXPECT_EQ(s.read("m.txt"), "moved");
  EXPECT_FALSE(s.writable("m.txt"));
  EXPECT_FALSE(fs::exists(s.root / "m2.txt"));
  EXPECT_TRUE(recorded().empty());
}

// A file the user makes, or saves over, at a moved file's old place after the revert looked (while it
// signs in): putting the move back would delete it. It is kept, with or without -f, and the move stays
// recorded, its old place listed as skipped.
TEST_F(RevertScenario, AFileMadeAtAMovesOldPlaceMeanwhileIsKept) {
  const struct {
    const char* what;
    std::string source, target;
    std::optional<std::string> seen;  // at the source when the revert looks
    bool force;
  } cases[] = {
      {"made where none was", "a.txt", "a2.txt", std::nullopt, false},
      {"made where none was, with -f", "b.txt", "b2.txt", std::nullopt, true},
      {"saved over the one -f throws away", "c.txt", "c2.txt", "in the way", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    move(c.source, c.target);
    if (c.seen) s.write(c.source, *c.seen);
    set_before_disk_steps_observer([&] { s.write(c.source, "made meanwhile"); });
    auto r = run({c.target}, c.force);
    set_before_disk_steps_observer({});
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(*r);
    EXPECT_TRUE((*r)->moved_back.empty());
    EXPECT_THAT((*r)->skipped, ElementsAre(c.source));
    EXPECT_EQ(s.read(c.source), "made meanwhile");
    EXPECT_TRUE(s.read(c.target));
    EXPECT_EQ(recorded()[c.target]["from"], c.source);
  }
}

// A symbolic link the user puts at a moved file's old place is no file a scan sees, so nothing shows
// it as in the way; it is the user's all the same. Putting the move back would delete it: it is kept,
// with or without -f, and the move stays recorded, its old place listed as skipped.
TEST_F(RevertScenario, ALinkAtAMovesOldPlaceIsKept) {
  const fs::path outside = s.root.parent_path() / "outside-link-target.txt";
  { std::ofstream(outside) << "outside"; }
  const struct {
    const char* what;
    std::string source, target;
    bool meanwhile;  // made after the revert looked, else before
    bool force;
  } cases[] = {
      {"there when the revert looks", "a.txt", "a2.txt", false, false},
      {"there when the revert looks, with -f", "b.txt", "b2.txt", false, true},
      {"made meanwhile", "c.txt", "c2.txt", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    move(c.source, c.target);
    const auto make_link = [&] { fs::create_symlink(outside, s.root / c.source); };
    if (!c.meanwhile) make_link();
    if (c.meanwhile) set_before_disk_steps_observer(make_link);
    auto r = run({c.target}, c.force);
    set_before_disk_steps_observer({});
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(*r);
    EXPECT_TRUE((*r)->moved_back.empty());
    EXPECT_THAT((*r)->skipped, ElementsAre(c.source));
    EXPECT_TRUE(fs::is_symlink(s.root / c.source));
    EXPECT_TRUE(s.read(c.target));
    EXPECT_EQ(recorded()[c.target]["from"], c.source);
  }
  std::ifstream in(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "outside");
}

// An edited move reverted with -f: the source comes back from the server and the edited file goes. A
// save over that file while the source downloads is kept, and the move with it.
TEST_F(RevertScenario, AMovedFileSavedWhileItsSourceDownloadsIsKept) {
  move("m.txt", "m2.txt");
  s.set_read_only("m2.txt", false);
  s.write("m2.txt", "moved and edited");
  transfer::set_placement_observer([&](const std::string& target) {
    if (target == "m.txt") s.write("m2.txt", "saved meanwhile");
  });
  auto r = run({"m2.txt"}, true);
  transfer::set_placement_observer({});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(*r);
  EXPECT_TRUE((*r)->moved_back.empty());
  EXPECT_THAT((*r)->skipped, ElementsAre("m2.txt"));
  EXPECT_EQ(s.read("m2.txt"), "saved meanwhile");
  EXPECT_EQ(recorded()["m2.txt"]["from"], "m.txt");
}

// A file the server deleted stands where a restored file goes, unchanged when the revert looked; the
// user saves over it while the revert signs in. It holds work of its own now: it stays, and the
// restore fails as for one edited before.
TEST_F(RevertScenario, AFileInTheWaySavedMeanwhileIsKept) {
  const struct {
    const char* what;
    const char* marked;
    const char* other;
  } cases[] = {
      {"a folder where the file goes", "x", "x/y"},
      {"a file where the folder goes", "p/q", "p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string marked = c.marked, other = c.other;
    stand_other_shape_in_the_way(marked, other);
    set_before_disk_steps_observer([&] {
      s.set_read_only(other, false);
      s.write(other, "saved meanwhile");
    });
    auto r = run({marked});
    set_before_disk_steps_observer({});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr("Couldn't restore " + marked + " ("));
    EXPECT_EQ(s.read(other), "saved meanwhile");
    change([&](auto& cl) { cl.del.erase(marked); });
  }
}

TEST_F(RevertScenario, ASessionFailureLeavesMovesAsTheyWere) {
  s.set_read_only("m.txt", false);
  fs::rename(s.root / "m.txt", s.root / "m2.txt");
  change([](auto& cl) { cl.record_move("m.txt", "m2.txt", false); });
  s.store->take_session(s.origin, "@boss");  // signed out, nothing remembered
  auto r = run({"m2.txt"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<session::SessionError>());
  EXPECT_TRUE(fs::exists(s.root / "m2.txt"));
  EXPECT_FALSE(fs::exists(s.root / "m.txt"));
  EXPECT_THAT(s.stored_changelist(), HasSubstr("\"m2.txt\""));
  s.store->store_session(s.origin, "@boss", s.boss_token);
  auto again = run({"m2.txt"});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(s.read("m.txt"), "moved");
}

// A move whose file can't be put back at its old place: the move stays recorded and the file where it
// is, and the revert fails naming the old place, as for a restore that failed. Once the way is clear,
// running it again puts the move back.
TEST_F(RevertScenario, AMoveThatCannotBePutBackFailsNamingItsOldPlace) {
  const struct {
    const char* what;
    std::string source, target, bytes;
    std::function<void()> block, clear;
  } cases[] = {
      {"a file where its folder goes", "d/d.txt", "d2.txt", "delta", [&] { s.write("d", "a file of its own"); },
       [&] { fs::remove(s.root / "d"); }},
      {"a folder at its old place", "m.txt", "m2.txt", "moved", [&] { s.write("m.txt/inner.txt", "inner"); },
       [&] { fs::remove_all(s.root / "m.txt"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    move(c.source, c.target);
    ASSERT_FALSE(fs::exists(s.root / c.source));
    c.block();
    auto r = run({c.target});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<OpError::Message>()) << r.error().text();
    EXPECT_THAT(r.error().text(), HasSubstr("Couldn't restore " + c.source + " ("));
    EXPECT_THAT(r.error().text(), HasSubstr("run 'norvane revert' to try again."));
    EXPECT_EQ(s.read(c.target), c.bytes);
    EXPECT_EQ(recorded()[c.target]["from"], c.source);

    c.clear();
    auto again = run({c.target});
    ASSERT_TRUE(again) << again.error().text();
    ASSERT_TRUE(*again);
    EXPECT_EQ((*again)->moved_back, (std::vector<Move>{{c.source, c.target}}));
    EXPECT_EQ(s.read(c.source), c.bytes);
    EXPECT_FALSE(fs::exists(s.root / c.target));
  }
  EXPECT_TRUE(recorded().empty());
}

// An edited moved file that can't be removed once its old place is restored with -f (a file the system
// won't let go of): the edits stay where they are and so does the move, and the revert fails naming the
// old place rather than answering that the changes were thrown away.
TEST_F(RevertScenario, AnEditedMovedFileThatCannotBeRemovedFailsTheForcedRevert) {
  move("m.txt", "m2.txt");
  s.set_read_only("m2.txt", false);
  s.write("m2.txt", "moved and edited");
  if (!store::testing::set_immutable(s.root / "m2.txt", true))
    GTEST_SKIP() << "this file system keeps no immutable flag";
  auto r = run({"m2.txt"}, true);
  ASSERT_TRUE(store::testing::set_immutable(s.root / "m2.txt", false));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<OpError::Message>()) << r.error().text();
  EXPECT_THAT(r.error().text(), HasSubstr("Couldn't restore m.txt ("));
  EXPECT_THAT(r.error().text(), HasSubstr("run 'norvane revert' to try again."));
  EXPECT_EQ(s.read("m2.txt"), "moved and edited");
  EXPECT_EQ(recorded()["m2.txt"]["from"], "m.txt");

  auto again = run({"m2.txt"}, true);
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_TRUE(*again);
  EXPECT_THAT((*again)->reverted, ElementsAre("m.txt"));
  EXPECT_EQ(s.read("m.txt"), "moved");
  EXPECT_FALSE(fs::exists(s.root / "m2.txt"));
  EXPECT_TRUE(recorded().empty());
}

TEST_F(RevertScenario, AFailedRestoreNamesOnlyThatPathAndRunningAgainSucceeds) {
  fs::remove(s.root / "a.txt");
  fs::remove(s.root / "b.txt");
  change([](auto& cl) {
    cl.del.insert("a.txt");
    cl.del.insert("b.txt");
  });
  s.refuse_content("beta");
  auto r = run({});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("Couldn't restore b.txt ("));
  EXPECT_THAT(r.error().text(), HasSubstr("run 'norvane revert' to try again."));
  EXPECT_EQ(s.read("a.txt"), "alpha");
  EXPECT_THAT(s.stored_changelist(), HasSubstr("\"del\":[\"b.txt\"]"));
  ASSERT_TRUE(s.server->clear_faults());
  auto again = run({});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_THAT((*again)->restored, ElementsAre("b.txt"));
  EXPECT_EQ(s.read("b.txt"), "beta");
}

// A file marked for delete that was a folder since, or the reverse, and is back in its shape on the
// server: its place here holds the other shape, which the server deleted since. Restoring it removes
// the unchanged tracked files in its way, as a pull would; what holds work of its own stays, and the
// restore fails.
TEST_F(RevertScenario, AFileOrFolderStandingWhereADeletedFileComesBack) {
  const struct {
    const char* what;
    const char* marked;  // marked for delete here, back on the server
    const char* other;   // the other shape, still here, deleted on the server
    const char* mine;    // a file of the user's own written here first, or none
  } cases[] = {
      {"a folder where the file goes", "x", "x/y", nullptr},
      {"a file where the folder goes", "p/q", "p", nullptr},
      {"the file in the way is edited", "w", "w/y", "w/y"},
      {"the folder in the way holds an untracked file", "u", "u/y", "u/mine.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string marked = c.marked, other = c.other;
    stand_other_shape_in_the_way(marked, other);
    if (c.mine) {
      s.set_read_only(other, false);
      s.write(c.mine, "mine");
    }
    auto r = run({marked});
    if (!c.mine) {
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_TRUE(*r);
      EXPECT_THAT((*r)->restored, ElementsAre(marked));
      EXPECT_EQ(s.read(marked), "back");
      EXPECT_FALSE(s.stored_base().contains(other));
      EXPECT_THAT(s.stored_changelist(), HasSubstr("\"del\":[]"));
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().text(), HasSubstr("Couldn't restore " + marked + " ("));
      EXPECT_EQ(s.read(c.mine), "mine");
      change([&](auto& cl) { cl.del.erase(marked); });
    }
  }
}

}  // namespace
}  // namespace norvane::ops::revert
