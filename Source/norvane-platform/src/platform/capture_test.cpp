#include "platform/capture.h"

#include <gtest/gtest.h>

#include "platform/process.h"

namespace norvane::platform {
namespace {

using std::chrono::milliseconds;

TEST(RunCaptured, BothStreamsAndTheExitCode) {
  auto run =
      run_captured("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, current_environment(), milliseconds(60000));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "out\n");
  EXPECT_EQ(run->err, "err\n");
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_FALSE(run->timed_out);
}

TEST(RunCaptured, StandardInputIsEmpty) {
  auto run = run_captured("/bin/cat", {}, {}, milliseconds(60000));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "");
  EXPECT_EQ(run->exit_code, 0);
}

TEST(RunCaptured, AProgramPastItsLimitIsStopped) {
  // Never ends by itself: only the limit can end it, with whatever it started.
  auto run = run_captured("/bin/sh", {"-c", "sleep 1000 & exec sleep 1000"}, current_environment(), milliseconds(100));
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->timed_out);
  // Closed output does not end the wait either.
  auto quiet = run_captured("/bin/sh", {"-c", "exec >/dev/null 2>&1; exec sleep 1000"}, {}, milliseconds(100));
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->timed_out);
}

TEST(RunCaptured, AProgramWritingPastTheOutputLimitIsStopped) {
  // Writes without end, with its time limit far off: the output limit alone ends it, keeping that much.
  struct Case {
    const char* script;
    std::string CapturedRun::*flooded;
  };
  for (const Case& c : {Case{"echo start; exec yes", &CapturedRun::out}, Case{"exec yes >&2", &CapturedRun::err}}) {
    auto run = run_captured("/bin/sh", {"-c", c.script}, current_environment(), milliseconds(600000), 4096);
    ASSERT_TRUE(run) << c.script;
    EXPECT_TRUE(run->overflowed) << c.script;
    EXPECT_FALSE(run->timed_out) << c.script;
    EXPECT_EQ(((*run).*c.flooded).size(), 4096u) << c.script;
  }
  auto small = run_captured("/bin/sh", {"-c", "echo out"}, current_environment(), milliseconds(60000), 4);
  ASSERT_TRUE(small);
  EXPECT_FALSE(small->overflowed);
  EXPECT_EQ(small->out, "out\n");
}

TEST(RunCaptured, OnlyByFullPath) {
  EXPECT_EQ(run_captured("sh", {"-c", "true"}, {}, milliseconds(1000)).error(), std::errc::invalid_argument);
  EXPECT_EQ(run_captured("/no/such/program", {}, {}, milliseconds(1000)).error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace norvane::platform
