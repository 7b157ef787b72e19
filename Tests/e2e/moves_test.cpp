// Moves and renames through the background service, to the odd names people type: what `move` takes
// must stay a file the workspace tracks, through the submit and the next pull.
#include <gtest/gtest.h>

#include <string>

#include "studio_testutil.h"

namespace norvane::e2e {
namespace {

class Moves : public StudioTest {};

// The client's own temporary names are never scanned: a file renamed to one would look deleted, the
// submit would delete it on the server and the pull would remove it here as a left-over download.
TEST_F(Moves, ARenameToOneOfOurTemporaryNamesIsRefusedAndTheFileStays) {
  write_file(ann_ws / "Art" / "a.txt", "first\n");
  ASSERT_EQ(as_ann({"add"}, ann_ws).code, 0);
  ASSERT_EQ(as_ann({"submit", "-m", "first"}, ann_ws).code, 0);

  for (const std::string name : {"Art/.norvane-keep.txt", "Art/a.txt.norvane-part"}) {
    const Result moved = as_ann({"move", "Art/a.txt", name}, ann_ws);
    EXPECT_EQ(moved.code, 1) << name;
    EXPECT_EQ(moved.err, "Can't move to " + name +
                             ": Norvane keeps its own temporary files under names starting with “.norvane-” or "
                             "ending in “.norvane-part”, and never tracks them.\n");
    EXPECT_FALSE(fs::exists(ann_ws / name)) << name;
  }

  EXPECT_EQ(as_ann({"submit", "-m", "nothing"}, ann_ws).out, "Nothing to submit: your changelist is empty.\n");
  EXPECT_EQ(as_ann({"pull"}, ann_ws).code, 0);
  EXPECT_EQ(contents(ann_ws / "Art" / "a.txt"), "first\n");
  const Result log = as_ann({"log"}, ann_ws);
  EXPECT_EQ(log.out.find("nothing"), std::string::npos) << log.out;
}

// A folder renamed and renamed back is where it was: the server still lists its files under the old
// name until a submit, which must not make the old name a folder to move the renamed one into.
TEST_F(Moves, AFolderRenamedBackIsWhereItWasAndNothingIsLeftToSubmit) {
  write_file(ann_ws / "Art" / "a.txt", "first\n");
  write_file(ann_ws / "Art" / "Sub" / "b.txt", "second\n");
  ASSERT_EQ(as_ann({"add"}, ann_ws).code, 0);
  ASSERT_EQ(as_ann({"submit", "-m", "first"}, ann_ws).code, 0);

  const Result there = as_ann({"move", "Art", "Pics"}, ann_ws);
  ASSERT_EQ(there.code, 0) << there.err;
  const Result back = as_ann({"move", "Pics", "Art"}, ann_ws);
  ASSERT_EQ(back.code, 0) << back.err;
  EXPECT_EQ(contents(ann_ws / "Art" / "a.txt"), "first\n");
  EXPECT_EQ(contents(ann_ws / "Art" / "Sub" / "b.txt"), "second\n");
  EXPECT_FALSE(fs::exists(ann_ws / "Art" / "Pics"));
  EXPECT_FALSE(fs::exists(ann_ws / "Pics"));
  EXPECT_EQ(as_ann({"submit", "-m", "nothing"}, ann_ws).out, "Nothing to submit: your changelist is empty.\n");
}

// Deleting a moved file deletes its old place on the server: once someone else has checked that out,
// the delete is refused here rather than by the server at submit, and the file stays.
TEST_F(Moves, DeletingAMoveWhoseOldPlaceSomeoneElseHoldsIsRefused) {
  ASSERT_TRUE(link_bo().empty());
  write_file(ann_ws / "Art" / "a.txt", "first\n");
  ASSERT_EQ(as_ann({"add"}, ann_ws).code, 0);
  ASSERT_EQ(as_ann({"submit", "-m", "first"}, ann_ws).code, 0);
  ASSERT_EQ(as_ann({"move", "Art/a.txt", "Art/c.txt"}, ann_ws).code, 0);
  ASSERT_EQ(as_bo({"pull"}, bo_ws).code, 0);
  const Result held = as_bo({"checkout", "Art/a.txt"}, bo_ws);
  ASSERT_EQ(held.code, 0) << held.err;

  const Result deleted = as_ann({"delete", "Art/c.txt"}, ann_ws);
  EXPECT_EQ(deleted.code, 1) << deleted.out;
  EXPECT_EQ(deleted.err, "Can't delete Art/a.txt, as it's checked out by @bo.\n");
  EXPECT_EQ(contents(ann_ws / "Art" / "c.txt"), "first\n");
}

// Two chains of moves, x -> w then y -> x: in Art the file at w is then renamed to z on disk, in
// Props it is deleted. The file now at x is y's, so the server's x moves on to z (or is deleted)
// before y takes its place, and one submit carries both chains.
TEST_F(Moves, AChainWhoseFirstFileIsRenamedOnDiskOrDeletedSubmitsWhole) {
  ASSERT_TRUE(link_bo().empty());
  for (const std::string folder : {"Art", "Props"}) {
    write_file(ann_ws / folder / "x.txt", "ex\n");
    write_file(ann_ws / folder / "y.txt", "why\n");
  }
  ASSERT_EQ(as_ann({"add"}, ann_ws).code, 0);
  ASSERT_EQ(as_ann({"submit", "-m", "first"}, ann_ws).code, 0);
  for (const std::string folder : {"Art", "Props"}) {
    const Result away = as_ann({"move", folder + "/x.txt", folder + "/w.txt"}, ann_ws);
    ASSERT_EQ(away.code, 0) << away.err;
    const Result onto = as_ann({"move", folder + "/y.txt", folder + "/x.txt"}, ann_ws);
    ASSERT_EQ(onto.code, 0) << onto.err;
  }
  fs::rename(ann_ws / "Art" / "w.txt", ann_ws / "Art" / "z.txt");
  fs::remove(ann_ws / "Props" / "w.txt");

  const Result submitted = as_ann({"submit", "-m", "chains"}, ann_ws);
  ASSERT_EQ(submitted.code, 0) << submitted.out << submitted.err;
  EXPECT_EQ(as_ann({"submit", "-m", "nothing"}, ann_ws).out, "Nothing to submit: your changelist is empty.\n");
  ASSERT_EQ(as_bo({"pull"}, bo_ws).code, 0);
  EXPECT_EQ(contents(bo_ws / "Art" / "x.txt"), "why\n");
  EXPECT_EQ(contents(bo_ws / "Art" / "z.txt"), "ex\n");
  EXPECT_EQ(contents(bo_ws / "Props" / "x.txt"), "why\n");
  for (const char* gone : {"Art/w.txt", "Art/y.txt", "Props/w.txt", "Props/y.txt", "Props/z.txt"})
    EXPECT_FALSE(fs::exists(bo_ws / gone)) << gone;
}

}  // namespace
}  // namespace norvane::e2e
