/*
 * Exercises the file helpers on real files in temporary folders, and the in-use retry loop on a
 * scripted operation that touches no disk. Both fixtures make an empty folder before a test and
 * delete it with its content afterwards, so no test depends on what another left behind. Helpers
 * that return a bare std::error_code are checked with EXPECT_FALSE or ASSERT_FALSE, since an error
 * code converts to true when it holds an error; those that return std::expected convert to true on
 * success.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/replace.h"

namespace norvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "norvane-files-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so it needs a writable buffer; dir_ then takes its own
    // copy of the resulting path.
    dir_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Truncates a file that exists already. The temporary stream closes at the end of its statement,
  // so the bytes are written out before the path is returned.
  fs::path write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  fs::path dir_;
};

TEST_F(FilesTest, ReadRangeTable) {
  const fs::path file = write("f", "0123456789");
  // The file is ten bytes long. Offset 10 with length 0 touches its very end and succeeds, while
  // 8+3 finds only bytes 8 and 9 and must fail rather than give two bytes.
  const struct {
    std::uint64_t offset, length;
    std::expected<std::string, std::errc> expected;
  } cases[] = {
      {0, 10, "0123456789"},
      {3, 4, "3456"},
      {10, 0, ""},
      {8, 3, std::unexpected(std::errc::no_message_available)},  // ends early
      {20, 1, std::unexpected(std::errc::no_message_available)},
  };
  for (const auto& c : cases) {
    auto got = read_range(file, c.offset, c.length);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.offset << "+" << c.length;
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.expected);
    } else {
      ASSERT_FALSE(got.has_value()) << c.offset << "+" << c.length;
      EXPECT_EQ(got.error(), c.expected.error());
    }
  }
  EXPECT_EQ(read_range(dir_ / "missing", 0, 1).error(), std::errc::no_such_file_or_directory);
}

TEST_F(FilesTest, AnOpenFileCanBeWrittenAndDeletedMeanwhile) {
  const fs::path file = write("f", "old");
  auto fd = open_for_reading(file);
  ASSERT_TRUE(fd.has_value());
  write("f", "new content");  // another writer replaces the bytes
  // read_range goes by the path, so it sees the new bytes while fd is still open on the same file.
  EXPECT_EQ(read_range(file, 0, 3).value(), (std::vector<std::uint8_t>{'n', 'e', 'w'}));
  EXPECT_TRUE(fs::remove(file));
}

TEST(InUseRetry, LinuxReportsNoFileInUse) {
  EXPECT_FALSE(is_in_use_error(std::make_error_code(std::errc::permission_denied)));
  EXPECT_FALSE(is_in_use_error(std::make_error_code(std::errc::device_or_resource_busy)));
}

TEST(InUseRetry, RetryTable) {
  const auto busy = std::make_error_code(std::errc::device_or_resource_busy);
  const auto other = std::make_error_code(std::errc::permission_denied);
  // The waits double from 20 ms until 160 would become 320, which is cut to 200. Ten attempts have
  // nine waits between them, as nothing is slept after the last one.
  const struct {
    const char* what;
    int failures;  // how many calls fail before one succeeds
    std::error_code error;
    int calls;
    std::vector<std::chrono::milliseconds> sleeps;
    bool ok;
  } cases[] = {
      {"success at once", 0, busy, 1, {}, true},
      {"in use twice", 2, busy, 3, {20ms, 40ms}, true},
      {"other error at once", 5, other, 1, {}, false},
      {"in use until the last attempt",
       9,
       busy,
       10,
       {20ms, 40ms, 80ms, 160ms, 200ms, 200ms, 200ms, 200ms, 200ms},
       true},
      {"in use beyond the attempts", 50, busy, 10, {20ms, 40ms, 80ms, 160ms, 200ms, 200ms, 200ms, 200ms, 200ms}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::chrono::milliseconds> slept;
    InUseRetry retry;
    // The default predicate is always false on Linux and would end the loop after one call, so the
    // test supplies its own.
    retry.in_use = [&](const std::error_code& e) { return e == busy; };
    // Records each wait instead of sleeping, so the long cases take no real time.
    retry.sleep = [&](std::chrono::milliseconds d) { slept.push_back(d); };
    int calls = 0;
    const auto result = retry_while_in_use(
        [&]() -> std::expected<int, std::error_code> {
          // Compares the count before raising it: with failures = 2, the calls that see 0 and 1
          // fail, and the third sees 2 and succeeds, leaving calls at 3.
          if (calls++ < c.failures) return std::unexpected(c.error);
          return 42;
        },
        retry);
    EXPECT_EQ(calls, c.calls) << c.what;
    EXPECT_EQ(slept, c.sleeps) << c.what;
    EXPECT_EQ(result.has_value(), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_EQ(result.error(), c.error) << c.what;
    }
  }
}

class PrivateFiles : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at once apart; SetUp clears the folder first
    // because an earlier process with the same id may have left one.
    root_ = fs::temp_directory_path() / ("private_files_test_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

// Permission bits of the path itself, with the file type masked off. lstat doesn't follow a link,
// and st starts zeroed, so a missing path gives 0, which matches no mode expected here.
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
  // The link leads to a folder of this user's own, so only the link itself can be the reason for
  // the refusal.
  EXPECT_EQ(ensure_private_folder(root_ / "link"), std::errc::too_many_symbolic_link_levels);
  ASSERT_TRUE(create_new_file(root_ / "file"));
  EXPECT_EQ(ensure_private_folder(root_ / "file"), std::errc::operation_not_permitted);
  fs::create_directory(root_ / "theirs");
  // Only the owner changes; -1 leaves the group as it is. Without the right to do this, the test
  // skips here, after the link and file checks have run.
  if (::chown((root_ / "theirs").c_str(), ::geteuid() + 1000, static_cast<gid_t>(-1)) != 0)
    GTEST_SKIP() << "changing the owner needs root";
  EXPECT_EQ(ensure_private_folder(root_ / "theirs"), std::errc::operation_not_permitted);
}

TEST_F(PrivateFiles, ExclusiveCreationIsOwnerOnlyAndNeverFollowsALink) {
  auto file = create_new_file(root_ / "token");
  ASSERT_TRUE(file);
  EXPECT_EQ(mode_of(root_ / "token"), 0600u);
  EXPECT_EQ(create_new_file(root_ / "token").error(), std::errc::file_exists);
  // The link's target doesn't exist, so a creation that followed the link would succeed and make
  // "elsewhere"; the last check shows that it didn't.
  fs::create_symlink(root_ / "elsewhere", root_ / "dangling");
  EXPECT_EQ(create_new_file(root_ / "dangling").error(), std::errc::file_exists);
  EXPECT_FALSE(fs::exists(root_ / "elsewhere"));
}

TEST_F(PrivateFiles, ReplaceAndReadRefusingALink) {
  const fs::path target = root_ / "address";
  ASSERT_TRUE(replace_file(target, "first", {.mode = 0600}));
  ASSERT_TRUE(replace_file(target, "second", {.mode = 0600}));
  EXPECT_EQ(*read_whole_file(target, LastSegment::not_link), "second");
  EXPECT_EQ(mode_of(target), 0600u);
  // Counts the folder's entries, so it has to come before the link below is added.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);  // no temporary left
  EXPECT_EQ(read_whole_file(root_ / "missing", LastSegment::not_link).error(), std::errc::no_such_file_or_directory);
  fs::create_symlink(target, root_ / "link");
  EXPECT_EQ(read_whole_file(root_ / "link", LastSegment::not_link).error(), std::errc::too_many_symbolic_link_levels);
}

// Only a file that is wholly this user's own may be written into as a partial file: one with another
// name elsewhere (a hard link) would carry every write there too.
TEST_F(PrivateFiles, OwnRegularFileAtTable) {
  ASSERT_TRUE(replace_file(root_ / "own", "mine"));
  ASSERT_TRUE(replace_file(root_ / "shared", "theirs"));
  // A hard link has no original: both names now lead to one file with two names, so "shared" is
  // refused just like "other name".
  fs::create_hard_link(root_ / "shared", root_ / "other name");
  fs::create_symlink(root_ / "own", root_ / "link");
  fs::create_directory(root_ / "folder");
  struct Case {
    std::string name;
    bool own;
  };
  for (const Case& c : {Case{"own", true}, Case{"shared", false}, Case{"other name", false}, Case{"link", false},
                        Case{"folder", false}}) {
    auto got = is_own_regular_file_at(root_ / c.name);
    // A link or a folder is a successful look with the answer false; only a path with nothing
    // there gives an error.
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.own) << c.name;
  }
  EXPECT_EQ(is_own_regular_file_at(root_ / "missing").error(), std::errc::no_such_file_or_directory);
}

TEST_F(PrivateFiles, RemovingAFileRemovesALinkNotItsTargetAndAMissingFileIsNoError) {
  const fs::path target = root_ / "target";
  ASSERT_TRUE(replace_file(target, "kept"));
  fs::create_symlink(target, root_ / "link");
  EXPECT_FALSE(remove_file(root_ / "link"));
  EXPECT_EQ(*read_whole_file(target), "kept");
  // The link went with the first call, so this one meets a missing name.
  EXPECT_FALSE(remove_file(root_ / "link"));
}

}  // namespace
}  // namespace norvane::platform
