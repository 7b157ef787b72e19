/*
 * Checks lock modes between processes and the refusal of links. A forked child opens the lock file
 * anew and reports through its exit status whether it got the lock; its own lock ends with it.
 */
#include "platform/lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace norvane::platform {
namespace {

namespace fs = std::filesystem;

// Whether another process could take the lock without waiting (flock locks are per open file,
// so a child opening the file again competes with this process).
bool other_process_can_take(const fs::path& path, FileLock::Mode mode) {
  pid_t pid = ::fork();
  // _exit() keeps the child from running the parent's exit handlers or flushing its copied output
  // buffers.
  if (pid == 0) _exit(FileLock::acquire(path, mode, false).has_value() ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(FileLock, SharedLocksShareAndExclusiveExcludes) {
  fs::path dir = fs::temp_directory_path() / ("lock_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path path = dir / "x.lock";

  auto shared = FileLock::acquire(path, FileLock::Mode::Shared, true);
  ASSERT_TRUE(shared.has_value());
  EXPECT_TRUE(other_process_can_take(path, FileLock::Mode::Shared));
  EXPECT_FALSE(other_process_can_take(path, FileLock::Mode::Exclusive));

  // An empty error code is false, so this asserts that the change succeeded; the child is then
  // refused even a shared lock.
  ASSERT_FALSE(shared->change(FileLock::Mode::Exclusive, false));
  EXPECT_FALSE(other_process_can_take(path, FileLock::Mode::Shared));
  shared->release();
  EXPECT_TRUE(other_process_can_take(path, FileLock::Mode::Exclusive));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  fs::remove_all(dir);
}

TEST(FileLock, RefusesALinkInPlaceOfTheLockFile) {
  fs::path dir = fs::temp_directory_path() / ("lock_link_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::create_symlink(dir / "elsewhere", dir / "x.lock");
  auto lock = FileLock::acquire(dir / "x.lock", FileLock::Mode::Exclusive, false);
  EXPECT_FALSE(lock.has_value());
  // The link's target is missing, so an open that followed the link would have created it.
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace norvane::platform
