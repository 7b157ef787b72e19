// Rollback and unlock through the real program: what a rollback leaves of the user's own check-out.
#include <gtest/gtest.h>

#include <string>

#include "studio_testutil.h"

namespace norvane::e2e {
namespace {

class RollbackAndUnlock : public StudioTest {
 protected:
  void SetUp() override {
    StudioTest::SetUp();
    const std::string not_linked = link_bo();
    ASSERT_TRUE(not_linked.empty()) << not_linked;
    write_file(ann_ws / "Art/Lamp.txt", "first lamp\n");
    ASSERT_EQ(as_ann({"add"}, ann_ws).code, 0);
    ASSERT_EQ(as_ann({"submit", "-m", "Lamp"}, ann_ws).code, 0);
    ASSERT_EQ(as_ann({"checkout", "Art/Lamp.txt"}, ann_ws).code, 0);
    write_file(ann_ws / "Art/Lamp.txt", "second lamp\n");
    ASSERT_EQ(as_ann({"submit", "-m", "Brighter"}, ann_ws).code, 0);
    ASSERT_EQ(as_bo({"pull"}, bo_ws).code, 0);
  }
};

// @ann rolls back a file she has checked out: the older content comes in writable, and the file stays
// hers, so @bo can't take it while she works on it.
TEST_F(RollbackAndUnlock, RollingBackMyCheckedOutFileKeepsMyCheckOut) {
  ASSERT_EQ(as_ann({"checkout", "Art/Lamp.txt"}, ann_ws).code, 0);
  const Result rolled = as_ann({"rollback", "Art/Lamp.txt", "1"}, ann_ws);
  ASSERT_EQ(rolled.code, 0) << rolled.err;
  EXPECT_EQ(rolled.out, "Rolled back Art/Lamp.txt to its content at revision 1, as new revision 3.\n");
  EXPECT_EQ(contents(ann_ws / "Art/Lamp.txt"), "first lamp\n");
  EXPECT_NE(fs::status(ann_ws / "Art/Lamp.txt").permissions() & fs::perms::owner_write, fs::perms::none);

  const Result locks = as_ann({"locks"}, ann_ws);
  EXPECT_EQ(locks.out.rfind("Art/Lamp.txt  @ann", 0), 0u) << locks.out << locks.err;
  const Result taken = as_bo({"checkout", "Art/Lamp.txt"}, bo_ws);
  EXPECT_EQ(taken.code, 1) << taken.out;
  write_file(ann_ws / "Art/Lamp.txt", "third lamp\n");
  EXPECT_EQ(as_ann({"status"}, ann_ws).out, "Art/Lamp.txt  checked out, edited\n");
}

// Rolling back to a shape the latest revision no longer has room for: a file where a folder of files
// now stands, or a file inside a folder whose name is a file now. The server refuses, makes no revision,
// and every copy can still take the latest revision.
TEST_F(RollbackAndUnlock, ARollbackIntoAPathOfTheOtherShapeIsRefused) {
  const struct {
    const char* what;
    const char* older;  // the path rolled back
    const char* later;  // the path of the other shape in the latest revision
  } cases[] = {
      {"a file where a folder is", "Tex", "Tex/a.png"},
      {"a file inside what is a file now", "Mesh/hull.obj", "Mesh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(ann_ws / c.older, "older shape\n");
    ASSERT_EQ(as_ann({"add", c.older}, ann_ws).code, 0);
    ASSERT_EQ(as_ann({"submit", "-m", "Older shape"}, ann_ws).code, 0);
    const std::string newest = as_ann({"log", "-n", "1"}, ann_ws).out;
    const std::string then = newest.substr(0, newest.find(' '));
    ASSERT_EQ(as_ann({"delete", c.older}, ann_ws).code, 0);
    ASSERT_EQ(as_ann({"submit", "-m", "Gone"}, ann_ws).code, 0);
    write_file(ann_ws / c.later, "later shape\n");
    ASSERT_EQ(as_ann({"add", c.later}, ann_ws).code, 0);
    ASSERT_EQ(as_ann({"submit", "-m", "Later shape"}, ann_ws).code, 0);
    const std::string log = as_ann({"log"}, ann_ws).out;

    const Result rolled = as_ann({"rollback", c.older, then}, ann_ws);
    EXPECT_EQ(rolled.code, 1) << rolled.out;
    EXPECT_EQ(rolled.err.rfind("Can't roll back " + std::string(c.older) + ". ", 0), 0u) << rolled.err;
    EXPECT_EQ(as_ann({"log"}, ann_ws).out, log);
    EXPECT_EQ(contents(ann_ws / c.later), "later shape\n");
    const Result pulled = as_bo({"pull"}, bo_ws);
    EXPECT_EQ(pulled.code, 0) << pulled.err;
    EXPECT_EQ(contents(bo_ws / c.later), "later shape\n");
  }
}

// An admin unlocks the whole project from its top ("." there names the top itself): every check-out
// is released, and the answer names them.
TEST_F(RollbackAndUnlock, UnlockingTheTopOfTheProjectReleasesEveryCheckOut) {
  const Result checked_out = as_bo({"checkout", "Art/Lamp.txt"}, bo_ws);
  ASSERT_EQ(checked_out.code, 0) << checked_out.err;
  const Result unlocked = as_ann({"unlock", "-f", "."}, ann_ws);
  EXPECT_EQ(unlocked.code, 0) << unlocked.err;
  EXPECT_EQ(unlocked.out, "Unlocked Art/Lamp.txt.\n");
  EXPECT_EQ(as_ann({"locks"}, ann_ws).out.find("Art/Lamp.txt"), std::string::npos);
}

}  // namespace
}  // namespace norvane::e2e
