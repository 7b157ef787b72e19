/*
 * Checks process_runs on running processes, an ended child, and ids that name no single process.
 */
#include "platform/system.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace norvane::platform {
namespace {

TEST(System, ProcessesThatRunAndOneThatEnded) {
  EXPECT_EQ(process_id(), ::getpid());
  EXPECT_TRUE(process_runs(process_id()));
  EXPECT_TRUE(process_runs(1));  // another user's process counts
  const pid_t child = ::fork();
  if (child == 0) _exit(0);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(process_runs(child));
  EXPECT_FALSE(process_runs(0));
  EXPECT_FALSE(process_runs(-1));
}

}  // namespace
}  // namespace norvane::platform
