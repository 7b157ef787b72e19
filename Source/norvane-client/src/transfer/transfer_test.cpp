/*
 * Checks `check_source_unchanged` against a real file of 10 bytes whose last-write time is set by
 * hand. The fixture makes a new folder for each test, and the tests then rewrite, retime or remove
 * the file and look at the kind of error and its text.
 */
#include "transfer/transfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <fcntl.h>
#include <unistd.h>

namespace norvane::transfer {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

FileTime time_of(const fs::path& path) {
  struct ::stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return file_time_of(info);
}

// A failed assertion here leaves only this helper; the calling test runs on, marked as failed.
void set_time(const fs::path& path, FileTime time) {
  // `utimensat` takes the access time first and the last-write time second; both get the same
  // value, split into seconds and nanoseconds.
  const struct timespec times[2] = {{time / 1'000'000'000, time % 1'000'000'000},
                                    {time / 1'000'000'000, time % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class UploadSource : public ::testing::Test {
 protected:
  // The process id keeps test processes running side by side out of each other's folder.
  fs::path dir = fs::path(::testing::TempDir()) / ("upload-source-" + std::to_string(::getpid()));
  fs::path file = dir / "build.zip";
  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir);
    write(file, "0123456789");
    set_time(file, 1'700'000'000'123'456'789);
  }
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(UploadSource, NoRecordedTimeSucceedsWithoutLookingAtTheFile) {
  // With the file gone a `stat` would fail, so success shows that none decided the result.
  fs::remove(file);
  EXPECT_TRUE(check_source_unchanged(std::nullopt, file, 10));
}

TEST_F(UploadSource, AnUnchangedFileOrOneReplacedBySameSizeAndTimePasses) {
  const FileTime recorded = time_of(file);
  EXPECT_TRUE(check_source_unchanged(recorded, file, 10));
  write(file, "abcdefghij");
  // Writing moved the last-write time, so it is set back after the write, not before.
  set_time(file, recorded);
  EXPECT_TRUE(check_source_unchanged(recorded, file, 10));
}

TEST_F(UploadSource, ChangesOfSizeOrTimeAreTheChangedSourceSentence) {
  const FileTime recorded = time_of(file);
  const std::string sentence = file.string() + " changed while it was being sent; try again once it's saved.";
  struct Case {
    const char* name;
    std::string bytes;
    FileTime time;
  };
  // Each case differs from the recorded state in one respect: the first by a single nanosecond at
  // the same size, the others by 11 or 0 bytes instead of 10 at the same time.
  const Case cases[] = {
      {"saved again with the same bytes", "0123456789", recorded + 1},
      {"size changed, time set back", "0123456789!", recorded},
      {"truncated", "", recorded},
  };
  for (const auto& c : cases) {
    write(file, c.bytes);
    set_time(file, c.time);
    auto result = check_source_unchanged(recorded, file, 10);
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(std::holds_alternative<ChangedSource>(result.error().detail)) << c.name;
    EXPECT_EQ(result.error().text(), sentence) << c.name;
  }
}

TEST_F(UploadSource, AMissingFileIsTheMessageWithTheSystemsDescription) {
  // The time is read while the file exists; passing no time would skip the check altogether.
  const FileTime recorded = time_of(file);
  fs::remove(file);
  auto result = check_source_unchanged(recorded, file, 10);
  ASSERT_FALSE(result);
  ASSERT_TRUE(std::holds_alternative<Message>(result.error().detail));
  EXPECT_EQ(result.error().text(), file.string() + ": No such file or directory");
}

}  // namespace
}  // namespace norvane::transfer
