#include "platform/console.h"

#include <fcntl.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iterator>
#include <mutex>

#include "platform/files.h"

namespace norvane::platform {
namespace {

// The signals that end or stop the process from the terminal or from outside. While a secret is read,
// each of them first gives the terminal its settings back: a user whose prompt was interrupted must not
// be left at a shell that shows nothing they type.
constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

// What the handler needs, filled before it is installed and left alone until it is removed.
struct SecretPrompt {
  int fd = -1;
  termios saved{};
  termios quiet{};
  std::string prompt;
  struct sigaction before[std::size(kPromptSignals)]{};
  bool installed[std::size(kPromptSignals)]{};
  std::atomic<bool> reading{false};  // false once the prompt is over: a resume then leaves echo on
};

SecretPrompt& secret_prompt() {
  static SecretPrompt state;
  return state;
}

std::mutex& secret_prompt_mutex() {
  static std::mutex mutex;
  return mutex;
}

void on_prompt_signal(int sig) {
  const int saved_errno = errno;
  SecretPrompt& p = secret_prompt();
  ::tcsetattr(p.fd, TCSANOW, &p.saved);
  std::size_t index = 0;
  while (index + 1 < std::size(kPromptSignals) && kPromptSignals[index] != sig) ++index;
  // Let the signal do what it would have done without the prompt: end the process with that signal,
  // or stop it until it is resumed.
  struct sigaction ours {};
  ::sigaction(sig, &p.before[index], &ours);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  ::pthread_sigmask(SIG_BLOCK, &only, nullptr);
  // Resumed (or the signal went to a handler of the program's own): the prompt goes on, unless it
  // ended meanwhile and its handlers are already gone.
  if (p.reading.load()) {
    ::sigaction(sig, &ours, nullptr);
    ::tcsetattr(p.fd, TCSANOW, &p.quiet);
    [[maybe_unused]] const ssize_t shown = ::write(STDERR_FILENO, p.prompt.data(), p.prompt.size());
  }
  errno = saved_errno;
}

void install_prompt_handlers(SecretPrompt& p) {
  struct sigaction ours {};
  ours.sa_handler = on_prompt_signal;
  sigemptyset(&ours.sa_mask);
  for (int sig : kPromptSignals) sigaddset(&ours.sa_mask, sig);
  ours.sa_flags = 0;
  for (std::size_t i = 0; i < std::size(kPromptSignals); ++i) {
    p.installed[i] = false;
    if (::sigaction(kPromptSignals[i], nullptr, &p.before[i]) != 0) continue;
    // A signal the process ignores (started in the background, under nohup) stays ignored.
    if (!(p.before[i].sa_flags & SA_SIGINFO) && p.before[i].sa_handler == SIG_IGN) continue;
    p.installed[i] = ::sigaction(kPromptSignals[i], &ours, nullptr) == 0;
  }
}

void remove_prompt_handlers(SecretPrompt& p) {
  for (std::size_t i = 0; i < std::size(kPromptSignals); ++i)
    if (p.installed[i]) ::sigaction(kPromptSignals[i], &p.before[i], nullptr);
}

}  // namespace

bool stdin_is_terminal() {
  return ::isatty(STDIN_FILENO) == 1;
}

std::optional<std::string> read_secret(std::string_view prompt) {
  // The controlling terminal when there is one, so a redirected standard input never gives the secret.
  UniqueFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  const int fd = tty.get() >= 0 ? tty.get() : STDIN_FILENO;
  if (::isatty(fd) != 1) return std::nullopt;
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return std::nullopt;
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;

  std::lock_guard<std::mutex> one_prompt(secret_prompt_mutex());
  SecretPrompt& p = secret_prompt();
  p.fd = fd;
  p.saved = saved;
  p.quiet = quiet;
  p.prompt.assign(prompt);
  p.reading.store(true);
  // The handlers are in place before echo goes off, and stay until it is back on.
  install_prompt_handlers(p);
  const auto give_back = [&] {
    p.reading.store(false);
    ::tcsetattr(fd, TCSANOW, &saved);
    remove_prompt_handlers(p);
  };
  // Echo goes off before the prompt shows: an answer typed as soon as it shows is neither echoed
  // nor flushed away.
  if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) {
    give_back();
    return std::nullopt;
  }
  std::fwrite(prompt.data(), 1, prompt.size(), stderr);
  std::fflush(stderr);
  std::string line;
  bool ended = false;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (c == '\n') {
      ended = true;
      break;
    }
    line.push_back(c);
  }
  give_back();
  if (!ended && line.empty()) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void ignore_broken_pipe() {
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace norvane::platform
