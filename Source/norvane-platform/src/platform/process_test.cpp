#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>

namespace norvane::platform {
namespace {

namespace fs = std::filesystem;

// A program started with a standard stream closed: the next file it opens must not take that stream's
// number, or what it prints lands in that file (a command's answer sent into its connection to the service).
TEST(HoldStandardStreams, AClosedStreamIsHeldOnNullSoTheNextFileDoesNotTakeIt) {
  for (const int closed : {0, 1, 2}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(closed);
      hold_standard_streams();
      const int next = ::open("/dev/zero", O_RDONLY);
      char target[64] = {};
      const bool held =
          ::readlink(("/proc/self/fd/" + std::to_string(closed)).c_str(), target, sizeof target - 1) > 0 &&
          std::string_view(target) == "/dev/null";
      ::_exit(next > 2 && held ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "standard stream " << closed;
  }
}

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

// A bare program name is looked up along PATH, never taken from the current folder, even where PATH
// names it by an empty or relative entry.
TEST(SpawnDetached, ABareNameIsFoundOnThePathNotInTheCurrentFolder) {
  const fs::path top = fs::temp_directory_path() / ("process_path_test_" + std::to_string(::getpid()));
  fs::remove_all(top);
  fs::create_directories(top / "bin");
  fs::create_directories(top / "here");
  const fs::path out = top / "ran";
  const std::string name = "norvane-spawn-probe";
  for (const auto& [folder, word] : {std::pair{top / "bin", "path"}, std::pair{top / "here", "here"}}) {
    std::ofstream(folder / name) << "#!/bin/sh\necho " << word << " > \"$1.part\" && mv \"$1.part\" \"$1\"\n";
    fs::permissions(folder / name, fs::perms::owner_all);
  }
  const fs::path was_in = fs::current_path();
  const char* was_path = std::getenv("PATH");
  const std::string saved_path = was_path ? was_path : "";
  fs::current_path(top / "here");
  ::setenv("PATH", ("::.:" + (top / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
  auto pid = spawn_detached(name, {out.string()}, {"PATH=/usr/bin:/bin"});
  auto missing = spawn_detached("norvane-no-such-program", {}, {});
  fs::current_path(was_in);
  if (was_path) {
    ::setenv("PATH", saved_path.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  ASSERT_TRUE(pid) << pid.error().message();
  for (int i = 0; i < 6000 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(out);
  std::string word;
  in >> word;
  EXPECT_EQ(word, "path");
  fs::remove_all(top);
}

TEST(SpawnDetached, CurrentEnvironment) {
  ::setenv("NORVANE_PROCESS_TEST", "1", 1);
  auto env = current_environment();
  EXPECT_NE(std::find(env.begin(), env.end(), "NORVANE_PROCESS_TEST=1"), env.end());
  ::unsetenv("NORVANE_PROCESS_TEST");
}

}  // namespace
}  // namespace norvane::platform
