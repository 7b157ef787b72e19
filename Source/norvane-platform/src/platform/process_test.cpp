#include "platform/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace norvane::platform {
namespace {

namespace fs = std::filesystem;

TEST(SpawnDetached, RunsInItsOwnSessionWithTheGivenEnvironmentAndNullStreams) {
  const fs::path out = fs::temp_directory_path() / ("process_test_" + std::to_string(::getpid()));
  fs::remove(out);
  // The child reports its session, its environment and its standard streams.
  const std::string script =
      "{ echo \"sid=$(ps -o sid= -p $$ | tr -d ' ') pid=$$\"; echo \"env=$KEEP,$DROP\"; "
      "readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2; } > " +
      out.string() + ".part && mv " + out.string() + ".part " + out.string();
  auto pid = spawn_detached("/bin/sh", {"-c", script}, {"KEEP=kept", "PATH=/usr/bin:/bin"});
  ASSERT_TRUE(pid) << pid.error().message();
  // The report appears whole, once the child has written all of it.
  for (int i = 0; i < 6000 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  const std::string report = text.str();
  EXPECT_NE(report.find("sid=" + std::to_string(*pid) + " pid=" + std::to_string(*pid)), std::string::npos) << report;
  EXPECT_NE(report.find("env=kept,\n"), std::string::npos) << report;
  EXPECT_NE(report.find("/dev/null\n"), std::string::npos) << report;
  EXPECT_NE(report.find("/dev/null"), std::string::npos) << report;
  fs::remove(out);
}

TEST(SpawnDetached, AProgramThatCannotStartIsAnError) {
  auto pid = spawn_detached("/nonexistent/program", {}, {});
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error(), std::errc::no_such_file_or_directory);
}

TEST(SpawnDetached, CurrentEnvironment) {
  ::setenv("NORVANE_PROCESS_TEST", "1", 1);
  auto env = current_environment();
  EXPECT_NE(std::find(env.begin(), env.end(), "NORVANE_PROCESS_TEST=1"), env.end());
  ::unsetenv("NORVANE_PROCESS_TEST");
}

}  // namespace
}  // namespace norvane::platform
