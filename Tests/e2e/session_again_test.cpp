// A session the server ended while nothing remembered can resume it: a command that carries the password
// in NORVANE_PASSWORD signs in again and does its work, whichever of its calls first hears the refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "studio_testutil.h"

namespace norvane::e2e {
namespace {

class SessionAgain : public StudioTest {};

TEST_F(SessionAgain, AFileCommandSignsInAgainFromThePasswordWhenTheServerEndedTheSession) {
  write_file(ann_ws / "a.txt", "one\n");
  ASSERT_EQ(as_ann({"add"}, ann_ws).code, 0);
  const Result submitted = as_ann({"submit", "-m", "first"}, ann_ws);
  ASSERT_EQ(submitted.code, 0) << submitted.err;
  // @bo signs in without being remembered, so that an ended session can only be started again.
  const std::string linked = link_bo();
  ASSERT_TRUE(linked.empty()) << linked;

  for (const std::vector<std::string>& args : {std::vector<std::string>{"status"},
                                               {"pull"},
                                               {"checkout", "a.txt"},
                                               {"locks"},
                                               {"log", "a.txt"},
                                               {"print", "a.txt"}}) {
    SCOPED_TRACE(args.front());
    // A session is held again, whatever the command before left.
    ASSERT_EQ(as_bo({"log"}, bo_ws).code, 0);
    ASSERT_EQ(server->control("POST", "/_control/expire", {{"handle", "@bo"}}).status, 200);
    const Result ran = as_bo(args, bo_ws);
    EXPECT_EQ(ran.code, 0) << ran.out << ran.err;
  }
  EXPECT_EQ(contents(bo_ws / "a.txt"), "one\n");
}

}  // namespace
}  // namespace norvane::e2e
