// Ending a test's own process by its number, and leaving alone a process that is not the test's.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/testutil.h"

namespace norvane::daemon::testing {
namespace {

// A process that sleeps for a minute with exactly this environment.
pid_t start_sleeper(std::vector<std::string> environment) {
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char sleep[] = "/bin/sleep";
  char minute[] = "60";
  char* argv[] = {sleep, minute, nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp.data()), 0);
  // posix_spawn returns once the child has its new memory, which can be before the kernel has put its
  // environment in place: until then /proc shows it empty. Wait for it (every case has an entry).
  const auto given_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pid > 0 && std::chrono::steady_clock::now() < given_up) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    if (in.peek() != std::ifstream::traits_type::eof()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pid;
}

// How the process ended: the signal that ended it, or 0 while it still runs.
int ended_by(pid_t pid, bool wait) {
  int status = 0;
  if (::waitpid(pid, &status, wait ? 0 : WNOHANG) != pid) return 0;
  return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

TEST(SignalOwnProcess, OnlyAProcessWhoseEnvironmentHoldsTheMarkGetsTheSignal) {
  const std::string mark = "NORVANE_CONFIG_DIR=/tmp/mark-" + std::to_string(::getpid());
  struct Case {
    const char* what;
    std::vector<std::string> environment;
    bool sent;
  };
  const Case cases[] = {
      {"the test's own", {"PATH=/bin", mark}, true},
      {"another test's", {"NORVANE_CONFIG_DIR=/tmp/other"}, false},
      {"one whose entry only begins with the mark", {mark + "/deeper"}, false},
      {"one without the variable", {"PATH=/bin"}, false},
  };
  for (const Case& c : cases) {
    const pid_t pid = start_sleeper(c.environment);
    ASSERT_GT(pid, 0) << c.what;
    EXPECT_EQ(signal_own_process(pid, mark, SIGTERM), c.sent) << c.what;
    if (c.sent) {
      EXPECT_EQ(ended_by(pid, true), SIGTERM) << c.what;
    } else {
      EXPECT_EQ(ended_by(pid, false), 0) << c.what << " was ended";
      ::kill(pid, SIGKILL);
      ended_by(pid, true);
    }
  }
}

TEST(SignalOwnProcess, AProcessThatHasEndedIsNotSignalled) {
  const std::string mark = "NORVANE_CONFIG_DIR=/tmp/ended-" + std::to_string(::getpid());
  const pid_t pid = start_sleeper({mark});
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  ASSERT_EQ(ended_by(pid, true), SIGKILL);
  EXPECT_FALSE(signal_own_process(pid, mark, SIGTERM));
}

}  // namespace
}  // namespace norvane::daemon::testing
