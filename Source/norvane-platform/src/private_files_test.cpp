/*
 * Checks the private folder and file functions against real files in a scratch folder that starts
 * empty for each test and is removed after it. Results come back as std::error_code or
 * std::expected, so ASSERT_FALSE on a returned code means success. Permissions are read back from
 * the file system as mode bits.
 */
#include "private_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace norvane::platform {
namespace {

namespace fs = std::filesystem;

class PrivateFiles : public testing::Test {
 protected:
  // A run that was killed never reaches TearDown, and its process id can come round again, so
  // leftovers are cleared first. The id keeps test processes running side by side apart.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("private_files_test_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

// Uses lstat, so a link would be judged itself and not its target. The mask drops the file type: a
// regular file's 0100600 becomes 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(PrivateFiles, FoldersAreMadeOwnerOnlyWithTheirParents) {
  const fs::path deep = root_ / "a" / "b" / "c";
  ASSERT_FALSE(ensure_private_folder(deep));
  for (const fs::path& p : {root_ / "a", root_ / "a" / "b", deep}) EXPECT_EQ(mode_of(p), 0700u) << p;
  // An own folder with rights for others is tightened; calling again is no error.
  fs::permissions(deep, fs::perms::all);
  ASSERT_FALSE(ensure_private_folder(deep));
  EXPECT_EQ(mode_of(deep), 0700u);
}

TEST_F(PrivateFiles, ALinkOrAFileOrAnotherUsersFolderIsRefused) {
  fs::create_directory(root_ / "real");
  fs::create_symlink(root_ / "real", root_ / "link");
  EXPECT_EQ(ensure_private_folder(root_ / "link"), std::errc::too_many_symbolic_link_levels);
  ASSERT_TRUE(create_exclusive(root_ / "file"));
  EXPECT_EQ(ensure_private_folder(root_ / "file"), std::errc::operation_not_permitted);
  fs::create_directory(root_ / "theirs");
  // A group of -1 leaves the group as it is. Without root the test ends as skipped, but the link
  // and file checks above have already run.
  if (::chown((root_ / "theirs").c_str(), ::geteuid() + 1000, static_cast<gid_t>(-1)) != 0)
    GTEST_SKIP() << "changing the owner needs root";
  EXPECT_EQ(ensure_private_folder(root_ / "theirs"), std::errc::operation_not_permitted);
}

TEST_F(PrivateFiles, ExclusiveCreationIsOwnerOnlyAndNeverFollowsALink) {
  auto file = create_exclusive(root_ / "token");
  ASSERT_TRUE(file);
  EXPECT_EQ(mode_of(root_ / "token"), 0600u);
  EXPECT_EQ(create_exclusive(root_ / "token").error(), std::errc::file_exists);
  // The link's target does not exist, so a creation that followed the link would make "elsewhere";
  // the last check rules that out.
  fs::create_symlink(root_ / "elsewhere", root_ / "dangling");
  EXPECT_EQ(create_exclusive(root_ / "dangling").error(), std::errc::file_exists);
  EXPECT_FALSE(fs::exists(root_ / "elsewhere"));
}

TEST_F(PrivateFiles, ReplaceAndRead) {
  const fs::path target = root_ / "address";
  ASSERT_FALSE(replace_atomically(target, "first"));
  ASSERT_FALSE(replace_atomically(target, "second"));
  EXPECT_EQ(*read_whole(target), "second");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);  // no temporary left
  EXPECT_EQ(read_whole(root_ / "missing").error(), std::errc::no_such_file_or_directory);
  fs::create_symlink(target, root_ / "link");
  EXPECT_EQ(read_whole(root_ / "link").error(), std::errc::too_many_symbolic_link_levels);
}

}  // namespace
}  // namespace norvane::platform
