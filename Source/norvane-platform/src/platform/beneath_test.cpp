/*
 * Tests path resolution beneath a root on a real folder tree that has links leading out of it. The
 * calls go through the root_ descriptor, and their effect is then looked up by ordinary path, both
 * inside the root and in the folder next to it.
 */
#include "platform/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace norvane::platform {
namespace {

namespace fs = std::filesystem;

class Beneath : public ::testing::Test {
 protected:
  // The tree has a link for each position: root/link leads to a folder outside and stands in the
  // middle of a path, root/sub/filelink leads to a file outside and stands at the end. The process
  // id keeps parallel runs apart.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("beneath_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "root/sub");
    fs::create_directories(dir_ / "outside");
    std::ofstream(dir_ / "outside/secret") << "x";
    std::ofstream(dir_ / "root/sub/file") << "y";
    fs::create_directory_symlink(dir_ / "outside", dir_ / "root/link");
    fs::create_symlink(dir_ / "outside/secret", dir_ / "root/sub/filelink");
    root_ = *open_root(dir_ / "root");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  UniqueFd root_;
};

TEST_F(Beneath, OpensPathsInsideAndRefusesEveryWayOut) {
  EXPECT_TRUE(open_beneath(root_.get(), "sub/file", O_RDONLY).has_value());
  // The first two fail during the lookup, at the link; the others are refused by their text before
  // anything is opened. The system itself would take "sub//file" for the existing file.
  struct Case {
    const char* path;
    std::errc error;
  } cases[] = {
      {"link/secret", std::errc::too_many_symbolic_link_levels},
      {"sub/filelink", std::errc::too_many_symbolic_link_levels},
      {"../outside/secret", std::errc::invalid_argument},
      {"sub/../../outside/secret", std::errc::invalid_argument},
      {"/etc/passwd", std::errc::invalid_argument},
      {"", std::errc::invalid_argument},
      {"sub//file", std::errc::invalid_argument},
  };
  for (const auto& c : cases) {
    auto opened = open_beneath(root_.get(), c.path, O_RDONLY);
    ASSERT_FALSE(opened.has_value()) << c.path;
    EXPECT_TRUE(opened.error() == c.error) << c.path << ": " << opened.error().message();
  }
  // The error alone wouldn't show that O_CREAT made nothing behind the link, so the outside folder
  // is checked too.
  auto created = open_beneath(root_.get(), "link/new", O_WRONLY | O_CREAT, 0644);
  EXPECT_FALSE(created.has_value());
  EXPECT_FALSE(fs::exists(dir_ / "outside/new"));
}

TEST_F(Beneath, CreatesFoldersButNotThroughALink) {
  auto made = open_folder_beneath(root_.get(), "a/b/c", true);
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(fs::is_directory(dir_ / "root/a/b/c"));
  // The plain open tried first fails at the link with something other than "no such file", so the
  // creating loop isn't entered.
  EXPECT_FALSE(open_folder_beneath(root_.get(), "link/x", true).has_value());
  EXPECT_FALSE(fs::exists(dir_ / "outside/x"));
  EXPECT_FALSE(open_folder_beneath(root_.get(), "missing", false).has_value());
}

TEST_F(Beneath, ReadOnlyChangesTheWriteBitsThroughTheDescriptor) {
  auto fd = open_beneath(root_.get(), "sub/file", O_RDONLY);
  ASSERT_TRUE(fd.has_value());
  ::fchmod(fd->get(), 0664);
  // An error_code is true on failure, so EXPECT_FALSE asserts success. A descriptor opened for
  // reading is enough, since fchmod goes by the file's owner.
  EXPECT_FALSE(set_read_only(fd->get(), true));
  EXPECT_EQ(fs::status(dir_ / "root/sub/file").permissions() & fs::perms::all, fs::perms(0444));
  EXPECT_FALSE(set_read_only(fd->get(), false));
  EXPECT_EQ(fs::status(dir_ / "root/sub/file").permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(split_parent("a/b/c.txt"), std::make_pair(std::string_view("a/b"), std::string_view("c.txt")));
  EXPECT_EQ(split_parent("c.txt"), std::make_pair(std::string_view(), std::string_view("c.txt")));
}

}  // namespace
}  // namespace norvane::platform
