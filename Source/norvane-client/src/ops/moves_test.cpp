// Move and rename against the test server: renames and moves into folders, folders moved file by
// file, moves already made on disk, marks that follow the file, split, and a failed move run again.
#include "ops/moves.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "ops/add.h"
#include "ops/pull.h"
#include "ops/submit.h"
#include "ops/testutil.h"
#include "workspace/workspace.h"

namespace norvane::ops::moves {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::Scenario;
using Moves = std::vector<MovePair>;

class MoveScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s.start());
    s.commit({{"a.png", "alpha"},
              {"b.png", "beta"},
              {"Textures/t.png", "tex"},
              {"Art/hero.png", "hero"},
              {"Art/Sub/deep.png", "deep"},
              {"Art/gone.png", "gone"}});
    auto pulled = async::block_on(pull::pull(*s.ws, {}, false));
    ASSERT_TRUE(pulled) << pulled.error().text();
  }
  OpResult<MoveResult> run(std::vector<std::string> sources, std::string target, bool recorded = false) {
    return async::block_on(move_paths(*s.ws, std::move(sources), std::move(target), recorded));
  }
  nlohmann::json moves() const { return nlohmann::json::parse(s.stored_changelist())["moves"]; }
  void refresh() {
    auto guard = async::block_on(workspace::lock_state(*s.ws));
    ASSERT_TRUE(async::block_on(workspace::refresh_states(*s.ws, *guard, std::nullopt)));
  }
  void split_with_a_new_file_at_the_old_place(std::string_view changelist) {
    s.write("a.png", "fresh");
    auto added = async::block_on(add::add(*s.ws, {"a.png"}));
    ASSERT_TRUE(added) << added.error().text();
    auto split_one = async::block_on(split(*s.ws, "c.png"));
    ASSERT_TRUE(split_one) << split_one.error().text();
    EXPECT_EQ(*split_one, (MovePair{"a.png", "c.png"}));
    EXPECT_EQ(s.stored_changelist(), changelist);
    EXPECT_EQ(s.read("a.png"), "fresh");
    EXPECT_EQ(s.read("c.png"), "alpha");
    auto sent = async::block_on(submit::submit(*s.ws, {}, {}, "split"));
    ASSERT_TRUE(sent) << sent.error().text();
    ASSERT_TRUE(*sent);
    auto other = s.second_workspace("@lumo", "lumo lumo lumo lumo", s.work.path() / "lumo");
    ASSERT_TRUE(other);
    auto pulled = async::block_on(pull::pull(*other, {}, false));
    ASSERT_TRUE(pulled) << pulled.error().text();
    for (const auto& [path, bytes] : {std::pair{"a.png", "fresh"}, std::pair{"c.png", "alpha"}}) {
      std::ifstream in(s.work.path() / "lumo" / path);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes) << path;
    }
  }
  Scenario s;
};

TEST_F(MoveScenario, RenamesAndMovesIntoFolders) {
  auto renamed = run({"a.png"}, "c.png");
  ASSERT_TRUE(renamed) << renamed.error().text();
  EXPECT_EQ(*renamed, (MoveResult{"moved", {{"a.png", "c.png"}}}));
  EXPECT_EQ(s.read("c.png"), "alpha");
  EXPECT_FALSE(s.read("a.png"));

  auto into = run({"c.png", "b.png"}, "Textures/");
  ASSERT_TRUE(into) << into.error().text();
  EXPECT_EQ(into->moves, (Moves{{"c.png", "Textures/c.png"}, {"b.png", "Textures/b.png"}}));
  // A folder known only on disk takes the file in too; a new name renames.
  fs::create_directories(s.root / "Empty");
  auto folder = run({"Textures/b.png"}, "Empty");
  ASSERT_TRUE(folder) << folder.error().text();
  EXPECT_EQ(folder->moves, (Moves{{"Textures/b.png", "Empty/b.png"}}));
  EXPECT_FALSE(fs::exists(s.root / "Textures" / "b.png"));

  EXPECT_EQ(moves(), nlohmann::json({{"Empty/b.png", {{"detected", false}, {"from", "b.png"}}},
                                     {"Textures/c.png", {{"detected", false}, {"from", "a.png"}}}}));

  auto same = run({"Empty/b.png"}, "Empty/b.png");
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ(*same, (MoveResult{"recorded", {}}));
}

TEST_F(MoveScenario, AFolderMovesFileByFileAndDeletesStayBehind) {
  {
    auto guard = async::block_on(workspace::lock_state(*s.ws));
    guard->changelist.del.insert("Art/gone.png");
    ASSERT_TRUE(s.ws->save_changelist(*guard));
  }
  fs::remove(s.root / "Art" / "gone.png");
  auto r = run({"Art"}, "Pictures");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->moves, (Moves{{"Art/Sub/deep.png", "Pictures/Sub/deep.png"}, {"Art/hero.png", "Pictures/hero.png"}}));
  EXPECT_EQ(s.read("Pictures/Sub/deep.png"), "deep");
  EXPECT_FALSE(fs::exists(s.root / "Art"));  // emptied folders are removed
}

// A file moved out of a folder earlier stays out: the folder's move takes only what is still in it.
TEST_F(MoveScenario, AFolderMovesWithoutTheFileMovedOutOfItBefore) {
  ASSERT_TRUE(run({"Art/hero.png"}, "hero2.png"));
  auto r = run({"Art"}, "Pictures");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->moves, (Moves{{"Art/Sub/deep.png", "Pictures/Sub/deep.png"}, {"Art/gone.png", "Pictures/gone.png"}}));
  EXPECT_EQ(r->mode, "moved");
  EXPECT_EQ(s.read("hero2.png"), "hero");
  EXPECT_EQ(s.read("Pictures/gone.png"), "gone");
  EXPECT_EQ(moves(), nlohmann::json({{"Pictures/Sub/deep.png", {{"detected", false}, {"from", "Art/Sub/deep.png"}}},
                                     {"Pictures/gone.png", {{"detected", false}, {"from", "Art/gone.png"}}},
                                     {"hero2.png", {{"detected", false}, {"from", "Art/hero.png"}}}}));
}

// A folder moved and then moved back to its old name takes its old place again: the server still
// lists the files under the old name, yet that is no folder to move into any more.
TEST_F(MoveScenario, AFolderMovedBackTakesItsOldPlace) {
  ASSERT_TRUE(run({"Art"}, "Pics"));
  auto back = run({"Pics"}, "Art");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->moves, (Moves{{"Pics/Sub/deep.png", "Art/Sub/deep.png"},
                                {"Pics/gone.png", "Art/gone.png"},
                                {"Pics/hero.png", "Art/hero.png"}}));
  EXPECT_EQ(s.read("Art/hero.png"), "hero");
  EXPECT_EQ(s.read("Art/Sub/deep.png"), "deep");
  EXPECT_FALSE(fs::exists(s.root / "Art" / "Pics"));
  EXPECT_FALSE(fs::exists(s.root / "Pics"));
  EXPECT_TRUE(moves().empty()) << moves().dump();
}

TEST_F(MoveScenario, MovesMadeOnDiskAreRecorded) {
  s.set_read_only("a.png", false);
  fs::rename(s.root / "a.png", s.root / "a2.png");
  auto r = run({"a.png"}, "a2.png", true);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (MoveResult{"recorded", {{"a.png", "a2.png"}}}));
  EXPECT_EQ(moves()["a2.png"]["from"], "a.png");

  auto missing = run({"b.png"}, "nowhere.png", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "Can't record moving b.png to nowhere.png, as nothing is at nowhere.png; --recorded is for a move already "
            "made on disk.");

  // Moved twice on disk, recorded once: q.png stands for where it came from.
  s.set_read_only("b.png", false);
  fs::rename(s.root / "b.png", s.root / "q.png");
  refresh();
  fs::rename(s.root / "q.png", s.root / "r.png");
  auto twice = run({"q.png"}, "r.png", true);
  ASSERT_TRUE(twice) << twice.error().text();
  EXPECT_EQ(twice->moves, (Moves{{"b.png", "r.png"}}));
  EXPECT_EQ(moves()["r.png"]["from"], "b.png");
}

// A file gone from disk named with a folder as the target: the folder is no file's new place, so no
// move onto it is recorded.
TEST_F(MoveScenario, AFolderOnDiskIsNoMovedFile) {
  s.set_read_only("a.png", false);
  fs::remove(s.root / "a.png");
  refresh();  // which marks the missing file for delete
  const auto before = s.stored_changelist();
  const struct {
    bool recorded;
    std::string message;
  } cases[] = {
      {false, "Can't move a.png to Textures, as something is already there."},
      {true,
       "Can't record moving a.png to Textures, as nothing is at Textures; --recorded is for a move already made on "
       "disk."},
  };
  for (const auto& c : cases) {
    auto r = run({"a.png"}, "Textures", c.recorded);
    ASSERT_FALSE(r) << c.recorded << ": " << nlohmann::json(r->mode).dump();
    EXPECT_EQ(r.error().text(), c.message);
    EXPECT_EQ(s.stored_changelist(), before);
  }
  EXPECT_EQ(s.read("Textures/t.png"), "tex");
}

// A folder of the user's own made where a tracked file was: it is not that file, so the move doesn't
// carry it and its files off under the file's name.
TEST_F(MoveScenario, AFolderAtTheOldPlaceIsNoFileToMove) {
  s.set_read_only("a.png", false);
  fs::remove(s.root / "a.png");
  s.write("a.png/mine.txt", "mine");
  refresh();
  const auto before = s.stored_changelist();
  auto r = run({"a.png"}, "c.png");
  ASSERT_FALSE(r) << nlohmann::json(r->mode).dump();
  EXPECT_EQ(r.error().text(), "Can't move a.png to c.png, as neither is on disk.");
  EXPECT_EQ(s.read("a.png/mine.txt"), "mine");
  EXPECT_FALSE(fs::exists(s.root / "c.png"));
  EXPECT_EQ(s.stored_changelist(), before);
}

TEST_F(MoveScenario, MarksFollowTheFile) {
  s.write("added.png", "new");
  ASSERT_TRUE(async::block_on(add::add(*s.ws, {"added.png"})));
  s.write("loose.png", "untracked");
  ASSERT_TRUE(run({"added.png"}, "renamed.png"));
  ASSERT_TRUE(run({"loose.png"}, "elsewhere.png"));
  auto cl = nlohmann::json::parse(s.stored_changelist());
  EXPECT_EQ(cl["add"], nlohmann::json({"renamed.png"}));
  EXPECT_TRUE(cl["moves"].empty()) << cl.dump();
  EXPECT_EQ(s.read("elsewhere.png"), "untracked");

  // Moving a file back to where the server has it forgets the move.
  ASSERT_TRUE(run({"a.png"}, "x.png"));
  ASSERT_TRUE(run({"x.png"}, "y.png"));
  EXPECT_EQ(moves()["y.png"]["from"], "a.png");
  ASSERT_TRUE(run({"y.png"}, "a.png"));
  EXPECT_TRUE(moves().empty());
  EXPECT_EQ(s.read("a.png"), "alpha");
}

TEST_F(MoveScenario, RefusalsChangeNothing) {
  {
    auto guard = async::block_on(workspace::lock_state(*s.ws));
    guard->changelist.del_folders.insert("Art");
    ASSERT_TRUE(s.ws->save_changelist(*guard));
  }
  s.lock_as_lumo({"Textures/t.png"});
  const auto before = s.stored_changelist();
  const struct {
    std::vector<std::string> sources;
    std::string target, message;
  } cases[] = {
      {{"missing.png"}, "z.png", "There's no missing.png in this project, on the server or on disk."},
      {{"a.png"}, "b.png", "Can't move a.png to b.png, as something is already there."},
      {{"a.png", "b.png"},
       "c.png",
       "To move several files, the last path must be the folder to put them in, and c.png isn't a folder."},
      {{"a.png"},
       "Art/a.png",
       "Can't move a.png into Art, as that folder is marked to delete; run 'norvane revert //Art' first."},
      {{"Textures/t.png"}, "t.png", "Can't move Textures/t.png, as it's checked out by @lumo."},
      {{"a.png"},
       "textures/a.png",
       "Can't move to textures/a.png: clashes with “Textures” when case or accents are "
       "ignored."},
      // Typed with a separate combining accent: the scan never lists such a name, so the move could
      // never be submitted.
      {{"a.png"}, "Cafe\u0301.png", "Can't move to Cafe\u0301.png: Paths are in composed Unicode form (NFC)."},
      {{"a.png"}, "a\x7F.png", "Can't move to a\x7F.png: Paths can't contain control characters."},
  };
  for (const auto& c : cases) {
    auto r = run(c.sources, c.target);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().text(), c.message);
  }
  EXPECT_EQ(s.read("a.png"), "alpha");
  EXPECT_EQ(s.stored_changelist(), before);
}

TEST_F(MoveScenario, SplitTurnsAMoveIntoADeleteAndAnAdd) {
  ASSERT_TRUE(run({"a.png"}, "c.png"));
  auto split_one = async::block_on(split(*s.ws, "c.png"));
  ASSERT_TRUE(split_one) << split_one.error().text();
  EXPECT_EQ(*split_one, (MovePair{"a.png", "c.png"}));
  EXPECT_EQ(s.stored_changelist(), R"({"add":["c.png"],"del":["a.png"],"delFolders":[],"moves":{}})");
  auto none = async::block_on(split(*s.ws, "c.png"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "c.png isn't a move Norvane has recorded, so there's nothing to split.");
}

// A new file added at the old place of c.png's move from a.png: split leaves it as the new content of the
// server's file there (as an add once the server has deleted that file, not pulled here), never as a delete of
// that path beside an add of it, which no submit could send. `changelist`: what the split leaves; then
// another account's workspace brings both files in.
TEST_F(MoveScenario, SplitKeepsANewFileAddedAtTheOldPlace) {
  ASSERT_TRUE(run({"a.png"}, "c.png"));
  split_with_a_new_file_at_the_old_place(R"({"add":["c.png"],"del":[],"delFolders":[],"moves":{}})");
}

TEST_F(MoveScenario, SplitKeepsANewFileAddedAtAPlaceTheServerDeleted) {
  ASSERT_TRUE(run({"a.png"}, "c.png"));
  s.commit({{"a.png", std::nullopt}});
  ASSERT_TRUE(async::block_on(server_tree(*s.ws)));
  refresh();
  split_with_a_new_file_at_the_old_place(R"({"add":["a.png","c.png"],"del":[],"delFolders":[],"moves":{}})");
}

// A server file that was never brought here can't be moved; the folder holding it is left whole on disk.
TEST_F(MoveScenario, AFileOnNeitherSideFailsTheMoveBeforeAnythingMoves) {
  s.commit({{"Art/new.png", "not pulled"}});
  auto r = run({"Art"}, "Pictures");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Can't move Art/new.png to Pictures/new.png, as neither is on disk.");
  EXPECT_EQ(s.read("Art/Sub/deep.png"), "deep");
  EXPECT_EQ(s.read("Art/hero.png"), "hero");
  EXPECT_FALSE(fs::exists(s.root / "Pictures"));
  EXPECT_TRUE(moves().empty());
}

// A move that fails on disk halfway keeps the earlier moves made; the same command again records them.
TEST_F(MoveScenario, AFailedMoveRunAgainCompletesTheRecord) {
  fs::create_directories(s.root / "Textures" / "b.png");  // an empty folder in the way, unseen by the scan
  auto r = run({"a.png", "b.png"}, "Textures");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Can't move b.png to Textures/b.png, as there's already a file at Textures/b.png.");
  EXPECT_EQ(s.read("Textures/a.png"), "alpha");
  EXPECT_TRUE(moves().empty());

  fs::remove(s.root / "Textures" / "b.png");
  auto again = run({"a.png", "b.png"}, "Textures");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->mode, "mixed");
  EXPECT_EQ(moves()["Textures/a.png"]["from"], "a.png");
  EXPECT_EQ(moves()["Textures/b.png"]["from"], "b.png");
}

// A move of several folders cut short after the first was moved and recorded: the same command again
// finds that folder already where it goes and moves the rest.
TEST_F(MoveScenario, AFolderMoveRunAgainAfterItsFirstFolderWasDoneMovesTheRest) {
  fs::create_directories(s.root / "Moved");
  auto first = run({"Art"}, "Moved");
  ASSERT_TRUE(first) << first.error().text();

  auto again = run({"Art", "Textures"}, "Moved");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(s.read("Moved/Textures/t.png"), "tex");
  EXPECT_EQ(s.read("Moved/Art/hero.png"), "hero");
  EXPECT_FALSE(fs::exists(s.root / "Textures"));
  EXPECT_EQ(moves(), nlohmann::json({{"Moved/Art/Sub/deep.png", {{"detected", false}, {"from", "Art/Sub/deep.png"}}},
                                     {"Moved/Art/gone.png", {{"detected", false}, {"from", "Art/gone.png"}}},
                                     {"Moved/Art/hero.png", {{"detected", false}, {"from", "Art/hero.png"}}},
                                     {"Moved/Textures/t.png", {{"detected", false}, {"from", "Textures/t.png"}}}}));
}

}  // namespace
}  // namespace norvane::ops::moves
