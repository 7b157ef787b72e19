/*
 * Tests the file helpers on real files in a temporary folder made afresh for each fixture test,
 * and the retry rule without files. Reads are checked for whole, partial, empty and too-long
 * ranges, and an open file is shown not to block others. The retry table supplies its own error
 * check and records the sleeps instead of sleeping, so it runs without waiting.
 */
#include "files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace norvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, which is why the pattern is a writable string.
    std::string pattern = (fs::temp_directory_path() / "norvane-files-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& text) {
    // Replaces the content when the file exists. The unnamed stream closes at the end of the
    // statement, so the bytes are written out before the path is returned.
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  fs::path dir_;
};

TEST_F(FilesTest, ReadRangeTable) {
  const fs::path file = write("f", "0123456789");
  // Offset 8 with length 3 gets 2 bytes and then the end of the file; offset 20 gets nothing at
  // all. The empty range at offset 10 succeeds because the read loop never runs.
  // no_message_available is the standard library's name for ENODATA.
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
  // fd stays open through the rewrite and the removal. read_range opens the path again, so it sees
  // the new bytes.
  write("f", "new content");  // another writer replaces the bytes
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
  // Waits start at 20 ms and double up to a ceiling of 200, so 160 is followed by 200 and not 320.
  // Ten calls have nine waits between them: nine failures still end in success on the tenth call,
  // while with 50 the last error comes back without a tenth wait.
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
    retry.in_use = [&](const std::error_code& e) { return e == busy; };
    retry.sleep = [&](std::chrono::milliseconds d) { slept.push_back(d); };
    int calls = 0;
    const auto result = retry_while_in_use(
        [&]() -> std::expected<int, std::error_code> {
          // With failures = 2, the first two calls fail and the third returns 42, which leaves
          // calls at 3.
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

}  // namespace
}  // namespace norvane::platform
