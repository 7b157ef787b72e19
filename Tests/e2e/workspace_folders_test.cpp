// Linking folders on one computer: a workspace never holds this user's settings folder (its remembered
// sign-ins, their key and every workspace's state).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e_testutil.h"
#include "studio_testutil.h"

namespace norvane::e2e {
namespace {

class WorkspaceFolders : public StudioTest {
 protected:
  void SetUp() override {
    StudioTest::SetUp();
    if (HasFatalFailure()) return;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"addproject", "Sun"}, {"assignmember", "@bo", "Sun"}}) {
      Result r = as_ann(args, ann->home());
      ASSERT_EQ(r.code, 0) << args[0] << ": " << r.err;
    }
    Result login = as_bo({"login", "--server", server->http_origin(), "--user", "@bo"}, bo->home());
    ASSERT_EQ(login.code, 0) << login.err;
  }
};

// @bo's settings folder is <home>/config. Linking it, his home or anything above would list the
// sealed sign-ins and the key that opens them as new files, for `add` and `submit` to send to everyone
// in the project, and `pull` would write the project's files over them.
TEST_F(WorkspaceFolders, AFolderHoldingTheSettingsFolderIsRefused) {
  const fs::path home = bo->home();
  const fs::path config = bo->config();
  ASSERT_TRUE(fs::is_directory(config));
  const std::string workspaces_before = contents(config / "workspaces.json");
  for (const fs::path& folder : {home, home.parent_path(), config}) {
    Result linked = as_bo({"link", "Sun", folder.string()}, home);
    EXPECT_EQ(linked.code, 1) << folder << ": " << linked.out;
    EXPECT_NE(linked.err.find("holds the settings folder"), std::string::npos) << folder << ": " << linked.err;
    EXPECT_EQ(contents(config / "workspaces.json"), workspaces_before) << folder;
  }
  Result status = as_bo({"status"}, home);
  EXPECT_EQ(status.out.find("credkey"), std::string::npos) << status.out;

  // A folder beside the settings folder is an ordinary workspace.
  Result beside = as_bo({"link", "Sun", (home / "Sun").string()}, home);
  EXPECT_EQ(beside.code, 0) << beside.err;
}

}  // namespace
}  // namespace norvane::e2e
