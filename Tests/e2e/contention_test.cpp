// Two people at once in one project: a check-out taken from its holder, a folder move and a delete that
// meet the other's check-out, two renames of one file, a file turned into a folder while the other edits
// it, and a check-out taken while a submit is in flight; through the background service and with
// --no-daemon.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e_testutil.h"
#include "studio_testutil.h"
#include "testserver_harness.h"

namespace norvane::e2e {
namespace {

class Contention : public ::testing::TestWithParam<bool>, public Studio {
 protected:
  void SetUp() override {
    const std::string failed = start_with_project();
    ASSERT_TRUE(failed.empty()) << failed;
    if (GetParam()) {
      const std::string running = ann->stop_service();
      ASSERT_TRUE(running.empty()) << running;
    }
    Result login = bo_does({"login", "--server", server->http_origin(), "--user", "@bo"}, bo->home());
    ASSERT_EQ(login.code, 0) << login.err;
    Result linked = bo_does({"link", "Moon", bo_ws.string()}, bo->home());
    ASSERT_EQ(linked.code, 0) << linked.err;
  }
  void TearDown() override { stop(); }

  std::vector<std::string> with_extra(std::vector<std::string> args) const {
    if (GetParam()) args.push_back("--no-daemon");
    return args;
  }
  Result ann_does(std::vector<std::string> args, const fs::path& cwd = {}) {
    return as_ann(with_extra(std::move(args)), cwd.empty() ? ann_ws : cwd);
  }
  Result bo_does(std::vector<std::string> args, const fs::path& cwd = {}) {
    return as_bo(with_extra(std::move(args)), cwd.empty() ? bo_ws : cwd);
  }
  // @ann adds and submits these files; @bo pulls them.
  void share(const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [path, text] : files) write_file(ann_ws / path, text);
    Result added = ann_does({"add"});
    ASSERT_EQ(added.code, 0) << added.err;
    Result submitted = ann_does({"submit", "-m", "Files"});
    ASSERT_EQ(submitted.code, 0) << submitted.err;
    Result pulled = bo_does({"pull"});
    ASSERT_EQ(pulled.code, 0) << pulled.err;
  }
};

// An administrator takes @bo's check-out while he edits: his edit stays on disk, shows as an edit without
// a check-out, and can still be submitted while nobody else holds the file.
TEST_P(Contention, ATakenCheckOutKeepsTheHoldersEdit) {
  share({{"Art/Lamp.txt", "lamp\n"}});
  ASSERT_EQ(bo_does({"checkout", "Art/Lamp.txt"}).code, 0);
  write_file(bo_ws / "Art/Lamp.txt", "bo's lamp\n");
  Result unlocked = ann_does({"unlock", "-f", "Art/Lamp.txt"});
  ASSERT_EQ(unlocked.code, 0) << unlocked.err;
  EXPECT_EQ(unlocked.out, "Unlocked Art/Lamp.txt.\n");

  Result status = bo_does({"status"});
  EXPECT_EQ(status.out,
            "Art/Lamp.txt  edited, not checked out\n\nRun 'norvane checkout' to check out the files you've edited.\n")
      << status.err;
  EXPECT_EQ(contents(bo_ws / "Art/Lamp.txt"), "bo's lamp\n");
  Result submitted = bo_does({"submit", "-m", "Brighter"});
  ASSERT_EQ(submitted.code, 0) << submitted.err;
  EXPECT_EQ(submitted.out, "Submitted Art/Lamp.txt as revision 2.\n");
  ASSERT_EQ(ann_does({"pull"}).code, 0);
  EXPECT_EQ(contents(ann_ws / "Art/Lamp.txt"), "bo's lamp\n");
}

// What @bo holds, @ann can neither move with its folder nor delete, and her files stay where they were.
TEST_P(Contention, AHeldFileStopsTheOthersFolderMoveAndDelete) {
  share({{"Art/Sub/Cup.txt", "cup\n"}, {"Art/Sub/Mug.txt", "mug\n"}});
  ASSERT_EQ(bo_does({"checkout", "Art/Sub/Cup.txt"}).code, 0);
  Result moved = ann_does({"move", "Art/Sub", "Art/Cups"});
  EXPECT_EQ(moved.code, 1);
  EXPECT_EQ(moved.err, "Can't move Art/Sub/Cup.txt, as it's checked out by @bo.\n");
  Result deleted = ann_does({"delete", "Art/Sub"});
  EXPECT_EQ(deleted.code, 1);
  EXPECT_EQ(deleted.err, "Can't delete Art/Sub/Cup.txt, as it's checked out by @bo.\n");
  EXPECT_EQ(contents(ann_ws / "Art/Sub/Cup.txt"), "cup\n");
  EXPECT_EQ(contents(ann_ws / "Art/Sub/Mug.txt"), "mug\n");
  EXPECT_FALSE(fs::exists(ann_ws / "Art/Cups"));
  EXPECT_EQ(ann_does({"status"}).out, "Art/Sub/Cup.txt  checked out by @bo\n");
}

// Both rename one file, each to a name of their own: the second submit is refused and says why, and the
// second person keeps their file and gets the first one's.
TEST_P(Contention, TwoRenamesOfOneFile) {
  share({{"Art/Box.txt", "box\n"}});
  ASSERT_EQ(ann_does({"move", "Art/Box.txt", "Art/Crate.txt"}).code, 0);
  ASSERT_EQ(bo_does({"move", "Art/Box.txt", "Art/Chest.txt"}).code, 0);
  ASSERT_EQ(ann_does({"submit", "-m", "Crate"}).code, 0);
  Result refused = bo_does({"submit", "-m", "Chest"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "Nothing was submitted:\n  Art/Chest.txt: someone deleted it on the server\n");
  Result pulled = bo_does({"pull"});
  ASSERT_EQ(pulled.code, 0) << pulled.err;
  EXPECT_EQ(contents(bo_ws / "Art/Chest.txt"), "box\n");
  EXPECT_EQ(contents(bo_ws / "Art/Crate.txt"), "box\n");
  // Taking his rename back throws nothing away, so it needs no force.
  Result reverted = bo_does({"revert", "Art/Chest.txt"});
  EXPECT_EQ(reverted.code, 0) << reverted.err;
  EXPECT_EQ(contents(bo_ws / "Art/Box.txt"), "box\n");
  EXPECT_FALSE(fs::exists(bo_ws / "Art/Chest.txt"));
}

// @ann turns a file into a folder while @bo has edited it: each pull says plainly that it would
// overwrite his edit, the same every time, and keeps it; with -f the folder takes its place.
TEST_P(Contention, AFileTurnedIntoAFolderWhileTheOtherEditsIt) {
  share({{"Art/Lamp.txt", "lamp\n"}, {"Art/Rug.txt", "rug\n"}});
  write_file(bo_ws / "Art/Lamp.txt", "bo's lamp\n");
  ASSERT_EQ(ann_does({"delete", "Art/Lamp.txt"}).code, 0);
  write_file(ann_ws / "Art/Lamp.txt/Shade.txt", "shade\n");
  ASSERT_EQ(ann_does({"add"}).code, 0);
  Result submitted = ann_does({"submit", "-m", "Lamp parts"});
  ASSERT_EQ(submitted.code, 0) << submitted.err;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result refused = bo_does({"pull"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, "Pulling would overwrite your changes to Art/Lamp.txt; pass -f to overwrite them.\n");
    EXPECT_EQ(contents(bo_ws / "Art/Lamp.txt"), "bo's lamp\n");
  }
  Result forced = bo_does({"pull", "-f"});
  ASSERT_EQ(forced.code, 0) << forced.err;
  EXPECT_EQ(contents(bo_ws / "Art/Lamp.txt/Shade.txt"), "shade\n");
  EXPECT_EQ(contents(bo_ws / "Art/Rug.txt"), "rug\n");
}

// @ann takes one of @bo's check-outs while his submit waits for its commit: the other file is submitted,
// the taken one is refused, and his edit of it stays.
TEST_P(Contention, ACheckOutTakenWhileTheSubmitIsInFlight) {
  share({{"Art/Lamp.txt", "lamp\n"}, {"Art/Rug.txt", "rug\n"}});
  ASSERT_EQ(bo_does({"checkout", "Art/Lamp.txt", "Art/Rug.txt"}).code, 0);
  write_file(bo_ws / "Art/Lamp.txt", "bo's lamp\n");
  write_file(bo_ws / "Art/Rug.txt", "bo's rug\n");
  auto held = server->add_fault({{"method", "POST"}, {"path", "/api/projects/{p}/submits/{s}/commit"}, {"hold", true}});
  ASSERT_TRUE(held) << held.error();
  const std::uint64_t before = last_request();
  Result submitted;
  std::atomic<bool> ended{false};
  std::thread submitting([&] {
    submitted = bo_does({"submit", "-m", "Both"});
    ended = true;
  });
  // The submit has reached its commit once the server has the request in hand: a commit after the ones
  // that shared the files.
  const auto a_commit = [](const std::string& path) { return path.ends_with("/commit"); };
  EXPECT_TRUE(server_saw("POST", a_commit, before, ended));
  EXPECT_FALSE(ended) << submitted.out << submitted.err;
  EXPECT_EQ(ann_does({"unlock", "-f", "Art/Lamp.txt"}).code, 0);
  EXPECT_EQ(ann_does({"checkout", "Art/Lamp.txt"}).code, 0);
  server->control("POST", "/_control/faults/" + std::to_string((*held)["id"].get<int>()) + "/release");
  submitting.join();
  EXPECT_EQ(submitted.code, 0) << submitted.err;
  // Held by @bo himself when his submit began: the refusal names no one.
  EXPECT_TRUE(submitted.out.starts_with(
      "Submitted Art/Rug.txt as revision 2.\nNot submitted:\n  Art/Lamp.txt: checked out by someone else\n"))
      << submitted.out;
  EXPECT_EQ(contents(bo_ws / "Art/Lamp.txt"), "bo's lamp\n");
  EXPECT_EQ(bo_does({"status"}).out, "Art/Lamp.txt  checked out by @ann\n");
  ASSERT_EQ(ann_does({"pull"}).code, 0);
  EXPECT_EQ(contents(ann_ws / "Art/Rug.txt"), "bo's rug\n");
}

// Both ask for one file at the same moment: exactly one gets it, the other is told who has it, and both
// workspaces then show the same holder.
TEST_P(Contention, TwoCheckOutsOfOneFileAtOnce) {
  share({{"Art/Lamp.txt", "lamp\n"}});
  ASSERT_EQ(ann_does({"pull"}).code, 0);
  Result by_ann, by_bo;
  std::thread ann_asks([&] { by_ann = ann_does({"checkout", "Art/Lamp.txt"}); });
  std::thread bo_asks([&] { by_bo = bo_does({"checkout", "Art/Lamp.txt"}); });
  ann_asks.join();
  bo_asks.join();
  ASSERT_EQ((by_ann.code == 0) + (by_bo.code == 0), 1) << by_ann.err << by_bo.err;
  const bool ann_won = by_ann.code == 0;
  const Result& lost = ann_won ? by_bo : by_ann;
  const std::string holder = ann_won ? "@ann" : "@bo";
  EXPECT_EQ(lost.code, 1);
  EXPECT_TRUE(lost.err.starts_with("Couldn't check out Art/Lamp.txt, as it's checked out by " + holder + " on "))
      << lost.err;
  EXPECT_EQ((ann_won ? ann_does({"status"}) : bo_does({"status"})).out, "Art/Lamp.txt  checked out\n");
  EXPECT_EQ((ann_won ? bo_does({"status"}) : ann_does({"status"})).out,
            "Art/Lamp.txt  checked out by " + holder + "\n");
}

// @ann takes @bo's check-out and submits her own version: his submit is refused rather than written over
// hers, a pull won't overwrite his edit, and the edit stays on disk throughout.
TEST_P(Contention, ATakenCheckOutThenTheTakersSubmitRefusesTheHoldersSubmit) {
  share({{"Art/Lamp.txt", "lamp\n"}});
  ASSERT_EQ(bo_does({"checkout", "Art/Lamp.txt"}).code, 0);
  write_file(bo_ws / "Art/Lamp.txt", "bo's lamp\n");
  ASSERT_EQ(ann_does({"unlock", "-f", "Art/Lamp.txt"}).code, 0);
  ASSERT_EQ(ann_does({"checkout", "Art/Lamp.txt"}).code, 0);
  write_file(ann_ws / "Art/Lamp.txt", "ann's lamp\n");
  ASSERT_EQ(ann_does({"submit", "-m", "Ann's lamp"}).code, 0);

  const std::string newer =
      "Someone submitted a newer version of Art/Lamp.txt, so your changes can't be submitted; run 'norvane revert -f "
      "//Art/Lamp.txt' to get the newer version, after saving a copy of your work.\n";
  Result refused = bo_does({"submit", "-m", "Bo's lamp"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "Nothing was submitted. " + newer);
  Result pulled = bo_does({"pull"});
  EXPECT_EQ(pulled.code, 1);
  EXPECT_EQ(pulled.err, "Pulling would overwrite your changes to Art/Lamp.txt; pass -f to overwrite them.\n");
  EXPECT_EQ(contents(bo_ws / "Art/Lamp.txt"), "bo's lamp\n");
  ASSERT_EQ(ann_does({"pull"}).code, 0);
  EXPECT_EQ(contents(ann_ws / "Art/Lamp.txt"), "ann's lamp\n");
}

// @ann moves a folder while @bo adds a file inside it: his pull brings the move and keeps his file where
// he made it, and his submit adds it there.
TEST_P(Contention, AFolderMovedWhileTheOtherAddsAFileInsideIt) {
  share({{"Art/Lamp.txt", "lamp\n"}});
  write_file(bo_ws / "Art/New.txt", "new\n");
  ASSERT_EQ(bo_does({"add"}).code, 0);
  ASSERT_EQ(ann_does({"move", "Art", "Props"}).code, 0);
  ASSERT_EQ(ann_does({"submit", "-m", "Props"}).code, 0);
  Result pulled = bo_does({"pull"});
  ASSERT_EQ(pulled.code, 0) << pulled.err;
  EXPECT_EQ(pulled.out, "Pulled 2 files:\n  Art/Lamp.txt\n  Props/Lamp.txt\n");
  EXPECT_EQ(contents(bo_ws / "Props/Lamp.txt"), "lamp\n");
  EXPECT_FALSE(fs::exists(bo_ws / "Art/Lamp.txt"));
  EXPECT_EQ(contents(bo_ws / "Art/New.txt"), "new\n");
  EXPECT_EQ(bo_does({"status"}).out, "Art/New.txt  to add\n");
  Result submitted = bo_does({"submit", "-m", "New"});
  ASSERT_EQ(submitted.code, 0) << submitted.err;
  EXPECT_EQ(submitted.out, "Submitted Art/New.txt as revision 3.\n");
  ASSERT_EQ(ann_does({"pull"}).code, 0);
  EXPECT_EQ(contents(ann_ws / "Art/New.txt"), "new\n");
}

INSTANTIATE_TEST_SUITE_P(Both, Contention, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "NoDaemon" : "Service"; });

}  // namespace
}  // namespace norvane::e2e
