#include "platform/console.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

namespace norvane::platform {
namespace {

// Only a safety net against a hung test; every wait below ends on an event, not on this.
constexpr int kStuckMs = 20000;

// A password prompt run as a shell runs a command: a new session on a pseudo-terminal of its own, its
// leader waiting for the prompting process, which is the terminal's foreground job. The leader reports
// every change of the job (stopped, continued, ended) through a pipe.
class PromptOnTerminal {
 public:
  PromptOnTerminal() {
    int report[2];
    if (::pipe(report) != 0) return;
    const pid_t leader = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (leader == 0) {
      ::close(report[0]);
      lead(report[1]);
    }
    ::close(report[1]);
    leader_ = leader;
    report_ = report[0];
    if (leader_ > 0) read_report(&job_, sizeof job_);
  }

  ~PromptOnTerminal() {
    if (job_ > 0 && !ended_) ::kill(job_, SIGKILL);
    if (leader_ > 0) ::waitpid(leader_, nullptr, 0);
    if (report_ >= 0) ::close(report_);
    if (master_ >= 0) ::close(master_);
  }

  bool started() const { return job_ > 0; }
  pid_t job() const { return job_; }

  // Reads the terminal's output until the prompt has been shown once more.
  bool prompt_shown() {
    static constexpr std::string_view kPrompt = "Password: ";
    for (;;) {
      const std::size_t found = output_.find(kPrompt);
      if (found != std::string::npos) {
        output_.erase(0, found + kPrompt.size());
        return true;
      }
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, kStuckMs) != 1) return false;
      char buffer[256];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) return false;
      output_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  void type(std::string_view keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }

  bool echoes() {
    termios now{};
    EXPECT_EQ(::tcgetattr(master_, &now), 0);
    return (now.c_lflag & ECHO) != 0 && (now.c_lflag & ECHONL) == 0;
  }

  // The next change of the prompting process, as waitpid reports it; -1 when none came.
  int next_change() {
    int status = -1;
    if (!read_report(&status, sizeof status)) return -1;
    if (WIFEXITED(status) || WIFSIGNALED(status)) ended_ = true;
    return status;
  }

 private:
  [[noreturn]] static void lead(int report) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    const pid_t job = ::fork();
    if (job == 0) {
      // As a shell starts a foreground job: whatever the test program was started with, these signals
      // do what they do by default.
      for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP, SIGTTOU, SIGCONT}) std::signal(sig, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::setpgid(0, 0);
      sigset_t ttou;
      sigemptyset(&ttou);
      sigaddset(&ttou, SIGTTOU);
      ::sigprocmask(SIG_BLOCK, &ttou, nullptr);
      ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
      ::sigprocmask(SIG_UNBLOCK, &ttou, nullptr);
      const auto answer = read_secret("Password: ");
      ::_exit(!answer ? 2 : *answer == "secret" ? 0 : 1);
    }
    if (::write(report, &job, sizeof job) != sizeof job) ::_exit(1);
    for (;;) {
      int status = 0;
      const pid_t changed = ::waitpid(job, &status, WUNTRACED | WCONTINUED);
      if (changed < 0 && errno == EINTR) continue;
      if (changed < 0) break;
      if (::write(report, &status, sizeof status) != sizeof status) break;
      if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    }
    ::_exit(0);
  }

  bool read_report(void* out, std::size_t size) {
    pollfd p{report_, POLLIN, 0};
    if (::poll(&p, 1, kStuckMs) != 1) return false;
    return ::read(report_, out, size) == ssize_t(size);
  }

  int master_ = -1;
  int report_ = -1;
  pid_t leader_ = -1;
  pid_t job_ = -1;
  bool ended_ = false;
  std::string output_;
};

TEST(SecretPrompt, TheTypedLineIsTheAnswerAndEchoComesBack) {
  PromptOnTerminal terminal;
  ASSERT_TRUE(terminal.started());
  ASSERT_TRUE(terminal.prompt_shown());
  EXPECT_FALSE(terminal.echoes());
  terminal.type("secret\n");
  const int status = terminal.next_change();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(terminal.echoes());
}

TEST(SecretPrompt, ASignalThatEndsThePromptGivesTheTerminalBackItsEcho) {
  struct Case {
    int signal;
    const char* key;  // typed at the terminal; none: sent from outside
  } cases[] = {
      {SIGINT, "\x03"}, {SIGQUIT, "\x1c"}, {SIGINT, nullptr}, {SIGTERM, nullptr}, {SIGHUP, nullptr}, {SIGQUIT, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.key ? " typed" : " sent"));
    PromptOnTerminal terminal;
    ASSERT_TRUE(terminal.started());
    ASSERT_TRUE(terminal.prompt_shown());
    ASSERT_FALSE(terminal.echoes());
    if (c.key)
      terminal.type(c.key);
    else
      ASSERT_EQ(::kill(terminal.job(), c.signal), 0);
    // The process still ends as that signal ends it, for the shell to see.
    const int status = terminal.next_change();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    EXPECT_TRUE(terminal.echoes());
  }
}

TEST(SecretPrompt, StoppedAtThePromptTheTerminalEchoesUntilItResumes) {
  PromptOnTerminal terminal;
  ASSERT_TRUE(terminal.started());
  ASSERT_TRUE(terminal.prompt_shown());
  terminal.type("\x1a");  // Ctrl-Z
  int status = terminal.next_change();
  ASSERT_TRUE(WIFSTOPPED(status)) << status;
  EXPECT_EQ(WSTOPSIG(status), SIGTSTP);
  EXPECT_TRUE(terminal.echoes());

  ASSERT_EQ(::kill(terminal.job(), SIGCONT), 0);
  status = terminal.next_change();
  ASSERT_TRUE(WIFCONTINUED(status)) << status;
  // Resumed, the prompt shows again with echo off and still takes the answer.
  ASSERT_TRUE(terminal.prompt_shown());
  EXPECT_FALSE(terminal.echoes());
  terminal.type("secret\n");
  status = terminal.next_change();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(terminal.echoes());
}

}  // namespace
}  // namespace norvane::platform
