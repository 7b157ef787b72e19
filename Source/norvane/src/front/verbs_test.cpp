// The service verbs' choice of workspace for the folder they are run in.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "front/front.h"
#include "store/registry.h"

namespace norvane::front {
namespace {

namespace fs = std::filesystem;

// A workspace in a folder named "caf" and U+FFFD, and beside it a folder "caf" and the byte FF, which
// is no UTF-8: the same name once its byte is replaced for display.
class VerbFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::temp_directory_path() / ("norvane-verb-folders-" + std::to_string(::getpid()));
    settings = base / "settings";
    lookalike = base / "caf\xEF\xBF\xBD";
    here = base / "caf\xFF";
    fs::remove_all(base);
    fs::create_directories(settings);
    fs::create_directories(lookalike);
    fs::create_directories(here);
    auto registry = store::load_registry(settings);
    ASSERT_TRUE(registry);
    ASSERT_TRUE(registry->upsert_workspace(lookalike, "https://s", "p-sun", "Sun", "@ann"));
    before = fs::current_path();
  }
  void TearDown() override {
    fs::current_path(before);
    fs::remove_all(base);
  }

  fs::path base, settings, lookalike, here, before;
};

// Run in the folder whose name isn't UTF-8, the verbs find no workspace there: the one whose name its
// replaced form spells is another folder. (The status verb with a PATH answers this before it looks
// for a service, and never starts one.)
TEST_F(VerbFolders, AFolderWhoseNameIsNotTextIsInNoWorkspace) {
  fs::current_path(here);
  const Envelope status = daemon_status(cli::DaemonAction::Status{"."}, settings);
  EXPECT_EQ(status.code, 5);
  EXPECT_FALSE(status.ok);
  fs::current_path(lookalike);
  EXPECT_NE(daemon_status(cli::DaemonAction::Status{"."}, settings).code, 5);
}

}  // namespace
}  // namespace norvane::front
