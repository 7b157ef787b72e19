/*
 * Exercises the planning side of a move on in-memory maps that stand in for a refresh and a disk,
 * so no file is touched. A World is filled with paths, its view() lends them to the planning
 * functions, and the returned moves, messages or altered changelist are compared with what is
 * expected. The steps under test run in move_paths in this order: aliases, plan, folder expansion,
 * checks, record. Most refusals are compared as whole strings, so rewording a message in the
 * planner means changing it here too.
 */
#include "ops/moves.h"

#include <gtest/gtest.h>

namespace norvane::ops::moves {
namespace {

using Moves = std::vector<MovePair>;

// Owns the containers that a View only refers to. Each test builds its own, so nothing carries
// over from one test to the next.
struct World {
  local_db::ServerFiles server;
  scan::LocalFiles local;
  local_db::Changelist cl;
  workspace::PathPairs alias;
  workspace::FileStates states;
  // Kept apart from the local files because those list files only: a folder with nothing in it can
  // be seen only through is_folder.
  std::set<std::string> disk_folders;

  // Every path gets the same values, as planning looks at the keys alone. Returning the World lets
  // calls be chained.
  World& served(std::initializer_list<const char*> paths) {
    for (auto* p : paths) server.emplace(p, local_db::ServerFile{"h", 1, 1});
    return *this;
  }
  World& here(std::initializer_list<const char*> paths) {
    for (auto* p : paths) local.emplace(p, scan::LocalFile{});
    return *this;
  }
  // The View holds references into this World and its lambda captures `this`, so the World must
  // outlive it, and a copied World needs a view() of its own.
  View view() const {
    return View{server, local,  cl,
                alias,  states, [this](std::string_view p) {
                  return disk_folders.contains(std::string(p)); }};
  }
};

TEST(Moves, AliasMapTakesRememberedMovesOnlyWhereNothingIsNow) {
  World w;
  w.served({"D"}).here({"C"});
  w.cl.moves.emplace("E", local_db::MoveEntry{"Q", false});
  workspace::PathPairs detected{{"B", "A"}};
  workspace::PathPairs remembered{{"B", "other"}, {"C", "X"}, {"D", "Y"}, {"E", "Z"}, {"F", "W"}};
  // B keeps A, since a detected move goes in first and emplace doesn't replace it. C is on disk, D
  // is on the server and E is already a recorded move, so of the rest only F -> W is added.
  EXPECT_EQ(alias_map(detected, remembered, w.server, w.local, w.cl), (workspace::PathPairs{{"B", "A"}, {"F", "W"}}));
}

TEST(Moves, PlanWhereEachSourceGoes) {
  World w;
  // Textures is a folder through the server's files alone and OnDisk through the disk alone, so
  // each reaches a different part of the folder test. Nowhere is in neither and is taken as a new
  // name.
  w.served({"a.png", "b.png", "Textures/t.png", "Art/hero.png"}).here({"a.png", "b.png", "Empty/keep"});
  w.disk_folders = {"OnDisk"};
  struct Case {
    std::vector<std::string> sources;
    std::string target;
    std::expected<Moves, std::string> want;
  };
  const Case cases[] = {
      {{"a.png"}, "c.png", Moves{{"a.png", "c.png"}}},
      {{"a.png", "b.png"}, "Textures/", Moves{{"a.png", "Textures/a.png"}, {"b.png", "Textures/b.png"}}},
      {{"a.png"}, "Textures", Moves{{"a.png", "Textures/a.png"}}},
      {{"a.png"}, "OnDisk", Moves{{"a.png", "OnDisk/a.png"}}},
      {{"Art/"}, "Textures", Moves{{"Art", "Textures/Art"}}},
      {{"a.png"}, "Nowhere", Moves{{"a.png", "Nowhere"}}},
      {{"a.png", "b.png"},
       "c.png",
       std::unexpected(std::string("To move several files, the last path must be the "
                                   "folder to put them in, and c.png isn't a folder."))},
      {{},
       "x",
       std::unexpected(std::string("Say what to move and where: 'norvane move FROM TO', or "
                                   "'norvane move FILE... "
                                   "FOLDER' to move several files into a folder."))},
      {{"a.png"},
       "///",
       std::unexpected(std::string("Say what to move and where: 'norvane move FROM TO', or "
                                   "'norvane move FILE... "
                                   "FOLDER' to move several files into a folder."))},
      {{"Textures/t.png"}, "Textures", std::unexpected(std::string("Textures/t.png is already there."))},
      {{"Art"}, "Art/Sub", std::unexpected(std::string("Can't move Art into itself."))},
      {{"a.png", "Art/a.png"},
       "Textures",
       std::unexpected(std::string("a.png and Art/a.png would both end up at Textures/a.png; move them "
                                   "one at a time, or rename one first."))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(plan_moves(c.sources, c.target, false, w.view()), c.want);
  }
  // Without the folder test a folder target is a new name.
  EXPECT_EQ(plan_moves({"gone"}, "Textures", true, w.view()), (Moves{{"gone", "Textures"}}));
  // a.png is on disk, so the folder test stays on. For "gone", neither it nor Textures/gone is on
  // disk, which is read as a rename already made, even though the server has files below Textures.
  EXPECT_FALSE(skips_folder_test("a.png", "Textures", w.view()));
  EXPECT_TRUE(skips_folder_test("gone", "Textures", w.view()));
}

TEST(Moves, FoldersBecomeOneMovePerFileAndDeletesStayBehind) {
  World w;
  w.served({"Art/a.png", "Art/b.png", "Art/Sub/c.png", "Gone/x.png"}).here({"Art/a.png", "Art/new.png"});
  w.cl.del = {"Art/b.png", "Gone/x.png"};
  w.cl.moves.emplace("Art/moved.png", local_db::MoveEntry{"Elsewhere/m.png", false});
  w.cl.del_folders = {"Dropped"};
  // The files come from three places: the recorded move gives moved.png, the server gives
  // Sub/c.png and the disk gives new.png. a.png is both on the server and on disk but is moved
  // once. Sorting is by byte, so "Sub" comes before "a.png".
  EXPECT_EQ(expand_folders({{"Art", "New"}}, false, w.view()), (Moves{{"Art/Sub/c.png", "New/Sub/c.png"},
                                                                      {"Art/a.png", "New/a.png"},
                                                                      {"Art/moved.png", "New/moved.png"},
                                                                      {"Art/new.png", "New/new.png"}}));
  // A file already moved on disk is taken although its old place is marked to
  // delete.
  World r = w;
  r.here({"New/b.png"});
  // New/b.png on disk shows that the deleted Art/b.png was really moved, so it joins the four
  // moves above. Without `recorded` it would stay behind.
  auto recorded = expand_folders({{"Art", "New"}}, true, r.view());
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->size(), 5u);
  EXPECT_EQ(expand_folders({{"Gone", "Back"}}, false, w.view()),
            std::unexpected(std::string("Can't move Gone, as it's marked to delete; "
                                        "run 'norvane revert //Gone' first "
                                        "if you meant to keep it.")));
  // No file below Dropped/Sub is marked; the refusal comes from the marked folder Dropped that
  // holds it.
  EXPECT_EQ(expand_folders({{"Dropped/Sub", "Back"}}, false, w.view()),
            std::unexpected(std::string("Can't move Dropped/Sub, as it's marked to delete; "
                                        "run 'norvane revert "
                                        "//Dropped/Sub' first if you meant to keep it.")));
  EXPECT_EQ(expand_folders({{"Nothing", "Back"}}, false, w.view()),
            std::unexpected(std::string("There's no Nothing in this project, on the server or on disk.")));
}

TEST(Moves, ChecksOfEachMove) {
  World w;
  w.served({"a.png", "taken.png", "deleted.png", "Art/x.png", "locked.png", "away.png"}).here({"a.png", "b.png"});
  w.cl.del = {"deleted.png"};
  w.cl.del_folders = {"Dropped"};
  // Frees away.png as a target: the server still lists it, but it is the old place of a recorded
  // move.
  w.cl.moves.emplace("there.png", local_db::MoveEntry{"away.png", false});
  w.states.emplace("locked.png", workspace::LockedByOther{"@bo", "Bo"});
  struct Case {
    MovePair move;
    std::string want;  // empty: accepted
  };
  // check_moves returns the first rule broken, so each case breaks just the one it is for.
  const Case cases[] = {
      {{"a.png", "c.png"}, ""},
      {{"a.png", "away.png"}, ""},  // the server's file there is moving away
      {{"a.png", "Dropped/a.png"},
       "Can't move a.png into Dropped, as that folder is marked to delete; run "
       "'norvane revert //Dropped' first."},
      {{"a.png", "deleted.png"},
       "Can't move a.png to deleted.png until its delete is submitted; submit "
       "it first, or run 'norvane revert "
       "//deleted.png'."},
      {{"a.png", "taken.png"}, "Can't move a.png to taken.png, as something is already there."},
      {{"a.png", "b.png"}, "Can't move a.png to b.png, as something is already there."},
      {{"a.png", "art/a.png"},
       "Can't move to art/a.png: clashes with “Art” when case or accents are "
       "ignored."},
      {{"locked.png", "free.png"}, "Can't move locked.png, as it's checked out by @bo."},
      // Names the scan never lists: the file would look gone, and its move would end as a delete.
      {{"a.png", "Art/.norvane-keep.png"},
       "Can't move to Art/.norvane-keep.png: Norvane keeps its own temporary files under names starting with "
       "“.norvane-” or ending in “.norvane-part”, and never tracks them."},
      {{"a.png", "a.png.norvane-part"},
       "Can't move to a.png.norvane-part: Norvane keeps its own temporary files under names starting with "
       "“.norvane-” or ending in “.norvane-part”, and never tracks them."},
      {{"a.png", ".norvane-old/a.png"}, ""},  // a folder of that name is scanned like any other
  };
  for (const auto& c : cases) {
    auto r = check_moves({c.move}, false, w.view());
    EXPECT_EQ(r ? "" : r.error(), c.want) << c.move.to;
  }
  auto bad_name = check_moves({{"a.png", "CON.txt"}}, false, w.view());
  ASSERT_FALSE(bad_name);
  // Only the start is compared, as the rest of the text is the name rule's own wording.
  EXPECT_TRUE(bad_name.error().starts_with("Can't move to CON.txt: ")) << bad_name.error();
  // A move already made on disk leaves both paths in use.
  EXPECT_TRUE(check_moves({{"a.png", "b.png"}}, true, w.view()));
  // `recorded` lifts only the test for files at both ends on disk; the name rules still hold.
  EXPECT_FALSE(check_moves({{"a.png", "b.png.norvane-part"}}, true, w.view()));
}

TEST(Moves, RecordingFollowsTheFile) {
  World w;
  w.served({"A", "s.png"}).here({"C", "added.png", "loose.png"});
  w.cl.add = {"added.png"};
  w.alias = {{"B", "A"}};  // moved on disk A -> B earlier, then B -> C
  // move --recorded B C: the source B stands for A.
  std::vector<std::string> sources{"B"};
  // Without this step B would be neither on the server, nor a recorded move, nor an add, and
  // record_moves would enter nothing for it.
  apply_alias(sources, w.alias);
  auto plan = plan_moves(sources, "C", false, w.view());
  ASSERT_TRUE(plan);
  EXPECT_EQ(*plan, (Moves{{"A", "C"}}));
  local_db::Changelist cl = w.cl;
  record_moves(*plan, w.view(), cl);
  // Three outcomes in one call: added.png stays an add under its new name, loose.png is unknown to
  // server and changelist and leaves no record, and s.png becomes a move.
  record_moves({{"added.png", "renamed.png"}, {"loose.png", "elsewhere.png"}, {"s.png", "t.png"}}, w.view(), cl);
  EXPECT_EQ(cl.moves, (std::map<std::string, local_db::MoveEntry, std::less<>>{{"C", {"A", false}},
                                                                               {"t.png", {"s.png", false}}}));
  EXPECT_EQ(cl.add, (std::set<std::string, std::less<>>{"renamed.png"}));
  // Moving t.png on again keeps its origin; moving it back home forgets the
  // move.
  World again = w;
  again.cl = cl;
  // t.png isn't on the server; it counts because it is the new path of a recorded move.
  record_moves({{"t.png", "u.png"}}, again.view(), cl);
  EXPECT_EQ(cl.moves.at("u.png").from, "s.png");
  again.cl = cl;
  record_moves({{"u.png", "s.png"}}, again.view(), cl);
  EXPECT_FALSE(cl.moves.contains("u.png"));
  EXPECT_FALSE(cl.moves.contains("s.png"));
}

}  // namespace
}  // namespace norvane::ops::moves
