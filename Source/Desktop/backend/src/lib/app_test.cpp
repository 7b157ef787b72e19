#include "lib/app.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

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

  fs::create_directory(dir_ / "norvane");  // anything of that name counts, a folder too
  ::setenv("NORVANE_BIN", "/elsewhere/norvane", 1);
  EXPECT_EQ(find_cli(own), dir_ / "norvane");
}

}  // namespace
}  // namespace norvane::desktop::app
