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
    ASSERT_EQ(as_bo({"login", "--server", server->http_origin(), "--user", "@bo"}, bo->home()).code, 0);
    ASSERT_EQ(as_bo({"link", "Moon", bo_ws.string()}, bo->home()).code, 0);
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

}  // namespace
}  // namespace norvane::e2e
