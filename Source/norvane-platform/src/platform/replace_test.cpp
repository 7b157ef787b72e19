/*
 * Runs the replacing, cleaning and create-once functions, and the folder and file helpers beneath
 * them, against real files in a fresh folder per test, then looks at what is left there. Retries
 * take no real time: the retry's hooks record the sleeps and clear the obstacle at a chosen
 * attempt. Stale temporary files are made up by name, age and lock, so no writer has to be killed
 * for them.
 */
#include "platform/replace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace norvane::platform {
namespace {

namespace fs = std::filesystem;

class ReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters in place, so it needs a mutable
    // string.
    std::string pattern = (fs::temp_directory_path() / "norvane-replace-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> names(const fs::path& folder) const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
    // A directory iterator gives entries in no set order; sorting lets the tests compare whole
    // lists. Dot files are listed too, so a leftover temporary file would show up.
    std::ranges::sort(out);
    return out;
  }
  // An unreadable file yields a marker text, so the comparison fails with a visible value.
  static std::string read(const fs::path& path) { return read_whole_file(path).value_or("<unreadable>"); }
  static unsigned mode_of(const fs::path& path) {
    // Zeroed first, so a path that cannot be examined reports mode 0 and fails the comparison.
    // lstat reports on a link itself, not on what it points to.
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
  }
  void touch(const fs::path& path, std::chrono::seconds age) {
    // The unnamed stream closes at the end of this statement, so its write cannot come after the
    // time set next and make the file look new.
    std::ofstream(path) << "partial";
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
  }

  fs::path dir_;
};

// A pid no process has now: a child that has been waited for.
int finished_pid() {
  const pid_t pid = ::fork();
  // _exit ends the child without running the test program's exit handlers or flushing its copied
  // buffers a second time.
  if (pid == 0) _exit(0);
  ::waitpid(pid, nullptr, 0);
  return static_cast<int>(pid);
}

TEST_F(ReplaceTest, CreatesOwnerOnlyFoldersReplacesContentAndLeavesNoTemporaryFile) {
  const fs::path target = dir_ / "new" / "deeper" / "trust.json";
  ASSERT_TRUE(replace_file(target, "first"));
  // The second write takes the other path: the folders exist already and the rename goes over a
  // file.
  ASSERT_TRUE(replace_file(target, "second", {.mode = 0600}));
  EXPECT_EQ(read(target), "second");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(dir_ / "new"), 0700u);
  EXPECT_EQ(names(target.parent_path()), std::vector<std::string>{"trust.json"});
}

TEST_F(ReplaceTest, ParentThatCannotBeCreatedIsNamed) {
  std::ofstream(dir_ / "plain") << "x";
  auto written = replace_file(dir_ / "plain" / "sub" / "f.json", "{}");
  ASSERT_FALSE(written);
  // The error carries the whole parent folder that was asked for, not the component `plain` that
  // stood in the way.
  EXPECT_EQ(written.error().path, dir_ / "plain" / "sub");
}

TEST_F(ReplaceTest, TemporaryNamesCountUpPerProcess) {
  const auto first = next_temp_path(dir_ / "trust.json").filename().string();
  const auto second = next_temp_path(dir_ / "trust.json").filename().string();
  const std::string prefix = ".trust.json." + std::to_string(::getpid()) + "-";
  ASSERT_TRUE(first.starts_with(prefix)) << first;
  // The counter is shared by the whole process, so its start depends on what ran before. The
  // number is read back instead: stoull stops at the dot, so a first name ending in -7.tmp makes
  // -8.tmp the expected second.
  EXPECT_EQ(second, prefix + std::to_string(std::stoull(first.substr(prefix.size())) + 1) + ".tmp");
}

// The target is a folder with a file in it, so every rename fails until `clear_after` in-use answers
// have been given, when the folder goes.
struct Held {
  fs::path target;
  // More than the nine questions a full retry asks, so by default the folder never goes.
  int clear_after = 1000;
  int asked = 0;
  std::vector<int> sleeps{};

  // The hooks capture this object's address, so it must stay in place and outlive the returned
  // retry.
  InUseRetry retry() {
    InUseRetry r = replace_retry();
    r.in_use = [this](const std::error_code&) {
      if (++asked == clear_after) fs::remove_all(target);
      // Every error counts as in use here, whatever code the rename over a folder gives.
      return true;
    };
    r.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(static_cast<int>(d.count())); };
    return r;
  }
};

TEST_F(ReplaceTest, TargetInUseIsRetriedTenTimesThenLeftAsItWas) {
  const fs::path target = dir_ / "busy.json";
  fs::create_directory(target);
  std::ofstream(target / "inside") << "old";
  Held held{.target = target};
  auto written = replace_file(target, "new", {.retry = held.retry()});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().path, target);
  EXPECT_EQ(held.asked, 9);  // the tenth failure is the answer
  // Ten attempts have nine waits between them: 5 doubles up to 160, and the next doubling, 320, is
  // cut to the 200 ms limit.
  EXPECT_EQ(held.sleeps, (std::vector<int>{5, 10, 20, 40, 80, 160, 200, 200, 200}));
  EXPECT_EQ(read(target / "inside"), "old");
  EXPECT_EQ(names(dir_), std::vector<std::string>{"busy.json"});
}

TEST_F(ReplaceTest, TargetFreedWhileRetryingGetsTheNewContent) {
  // With 1 the folder goes after the first failure and the second rename succeeds; with 9 it goes
  // before the tenth and last attempt, the latest that can still succeed.
  for (int clear_after : {1, 4, 9}) {
    const fs::path target = dir_ / "f.json";
    fs::create_directory(target);
    std::ofstream(target / "inside") << "old";
    Held held{.target = target, .clear_after = clear_after};
    ASSERT_TRUE(replace_file(target, "content", {.retry = held.retry()})) << clear_after;
    EXPECT_EQ(held.asked, clear_after);
    EXPECT_EQ(read(target), "content");
    // The next round makes a folder of the same name, which a file left here would prevent.
    fs::remove(target);
  }
}

TEST_F(ReplaceTest, OnlyTemporaryFilesNoWriterHoldsAreRemoved) {
  const fs::path target = dir_ / "trust.json";
  const std::string dead = std::to_string(finished_pid());
  const std::string mine = std::to_string(::getpid());
  // The two ages lie on either side of the one-minute limit passed to the cleaner below.
  const std::chrono::hours old{1};
  const std::chrono::seconds fresh{1};
  const struct {
    std::string name;
    std::chrono::seconds age;
    bool locked;  // held by a writer, here one of another machine or container
    bool removed;
  } cases[] = {
      {".trust.json." + dead + "-3.tmp", old, false, true},
      {".trust.json." + dead + "-4.tmp", fresh, false, true},  // killed just now
      {".trust.json." + dead + "-5.tmp", fresh, true, false},
      {".trust.json." + dead + "-6.tmp", old, true, false},
      {".trust.json." + mine + "-900.tmp", old, false, false},  // this process's own
      {".trust.json.1-2.tmp", fresh, false, false},             // a running process, maybe before its lock
      {".trust.json.1-3.tmp", old, false, true},                // its id in use again
      {".trust.json." + dead + "-x.tmp", old, false, false},
      {".trust.json." + dead + ".tmp", old, false, false},
      {".trust.json.bak." + dead + "-1.tmp", old, false, false},
      {".settings.json." + dead + "-1.tmp", old, false, false},  // another target's
      {"trust.json." + dead + "-1.tmp", old, false, false},
  };
  std::vector<UniqueFd> writers;
  for (const auto& c : cases) {
    touch(dir_ / c.name, c.age);
    if (!c.locked) continue;
    // flock belongs to the open file, not to the process, so this lock also blocks the cleaner's
    // own open of the same file within this process. The vector keeps the descriptors, and with
    // them the locks, until the cleaner has run.
    writers.emplace_back(::open((dir_ / c.name).c_str(), O_RDONLY));
    ASSERT_EQ(::flock(writers.back().get(), LOCK_EX), 0);
  }
  // The three are the unlocked files -3 and -4 of the finished process and the old 1-3 of the
  // running process 1. The fresh one relies on a temporary folder that supports flock; without
  // locks it would be kept for its age.
  EXPECT_EQ(remove_stale_temps(target, std::chrono::minutes{1}), 3);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir_ / c.name), !c.removed) << c.name;
}

TEST_F(ReplaceTest, CreatingWholeNeverReplaces) {
  const fs::path target = dir_ / "sub" / "credkey";
  auto first = create_file_whole(target, "one", 0600);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  auto second = create_file_whole(target, "two", 0600);
  ASSERT_TRUE(second);
  // A name already taken is a successful call with the answer false, not an error, so the outer
  // and the inner value are checked separately.
  EXPECT_FALSE(*second);
  EXPECT_EQ(read(target), "one");
  EXPECT_EQ(mode_of(target), 0600u);
  // Neither the call that created the file nor the one that found it there may leave its temporary
  // name behind.
  EXPECT_EQ(names(target.parent_path()), std::vector<std::string>{"credkey"});
}

TEST_F(ReplaceTest, PrivateFoldersRefuseALinkOrAFileInTheirPlace) {
  fs::create_directory(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  std::ofstream(dir_ / "file") << "x";
  // The last component must itself be a folder: a link is refused even though it leads to a real
  // one.
  EXPECT_EQ(create_private_folders(dir_ / "link"), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(create_private_folders(dir_ / "file"), std::errc::not_a_directory);
  // A link among the parents is the user's own layout and is followed.
  EXPECT_EQ(create_private_folders(dir_ / "link" / "a" / "b"), std::error_code{});
  EXPECT_TRUE(fs::is_directory(dir_ / "real" / "a" / "b"));
  EXPECT_EQ(mode_of(dir_ / "real" / "a"), 0700u);
}

TEST_F(ReplaceTest, NewFilesRefuseAnExistingNameOrALink) {
  std::ofstream(dir_ / "token") << "x";
  fs::create_symlink(dir_ / "elsewhere", dir_ / "dangling");
  EXPECT_EQ(create_new_file(dir_ / "token").error(), std::errc::file_exists);
  EXPECT_EQ(create_new_file(dir_ / "dangling").error(), std::errc::file_exists);
  // The dangling link counts as an existing name. Had it been followed, the file would have
  // appeared at its destination.
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  auto fresh = create_new_file(dir_ / "fresh", 0600);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(write_all(fresh->get(), "abc"), std::error_code{});
  EXPECT_EQ(read(dir_ / "fresh"), "abc");
}

}  // namespace
}  // namespace norvane::platform
