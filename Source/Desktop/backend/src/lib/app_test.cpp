#include "lib/app.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <optional>
#include <utility>
#include <vector>

namespace norvane::desktop::app {
namespace {

namespace fs = std::filesystem;

class FindCli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("norvane-find-cli-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (const char* bin = std::getenv("NORVANE_BIN")) saved_ = bin;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("NORVANE_BIN", saved_->c_str(), 1);
    } else {
      ::unsetenv("NORVANE_BIN");
    }
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::optional<std::string> saved_;
};

TEST_F(FindCli, PrefersTheCopyBesideTheProgramThenTheVariableThenThePath) {
  const fs::path own = dir_ / "norvane_desktop";
  ::setenv("NORVANE_BIN", "/elsewhere/norvane", 1);
  EXPECT_EQ(find_cli(own), "/elsewhere/norvane");
  ::setenv("NORVANE_BIN", "", 1);
  EXPECT_EQ(find_cli(own), "");  // set but empty goes to the bridge as it is
  ::unsetenv("NORVANE_BIN");
  EXPECT_EQ(find_cli(own), "norvane");
  EXPECT_EQ(find_cli(fs::path()), "norvane");

  // A link whose target is gone is no program there: the variable still serves.
  fs::create_symlink(dir_ / "removed" / "norvane", dir_ / "norvane");
  ::setenv("NORVANE_BIN", "/elsewhere/norvane", 1);
  EXPECT_EQ(find_cli(own), "/elsewhere/norvane");
  fs::remove(dir_ / "norvane");

  fs::create_directory(dir_ / "norvane");  // anything of that name counts, a folder too
  ::setenv("NORVANE_BIN", "/elsewhere/norvane", 1);
  EXPECT_EQ(find_cli(own), dir_ / "norvane");
}

// The web view's data folder is read while the application is built, before any window: an odd
// temporary-folder setting must not stop the program.
class WebDataFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"TMPDIR", "XDG_DATA_HOME"}) {
      if (const char* value = std::getenv(name))
        saved_.emplace_back(name, value);
      else
        saved_.emplace_back(name, std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(WebDataFolder, IsUnderTheLocalDataFolderWhateverTheTemporaryFolderSetting) {
  ::setenv("XDG_DATA_HOME", "/data/home", 1);
  for (const char* tmpdir : {"/tmp", "/nonexistent/tmp", "/etc/hostname", ""}) {
    ::setenv("TMPDIR", tmpdir, 1);
    std::optional<fs::path> folder;
    EXPECT_NO_THROW(folder = web_data_folder()) << "TMPDIR=" << tmpdir;
    EXPECT_EQ(folder, fs::path("/data/home/com.velstrom.norvane")) << "TMPDIR=" << tmpdir;
  }
}

}  // namespace
}  // namespace norvane::desktop::app
