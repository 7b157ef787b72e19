/*
 * Gives a test its own folder tree and environment, then starts programs in it and follows them
 * through pipes and process ids. A Sandbox builds the environment that start() or run() hands to
 * the new process. After start() the caller owns the child and the read ends: it can await the
 * paint line, read standard error to its end, and must reap the child with wait_exit(). run() does
 * all of that itself for a short-lived tool.
 */
#include "lib/desktop_testutil.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <thread>

extern char** environ;

namespace norvane::desktop::testing {

namespace fs = std::filesystem;

Sandbox::Sandbox() {
  // mkdtemp replaces the six X's in place, so the string must be writable and holds the real path
  // only afterwards.
  std::string pattern = (fs::temp_directory_path() / "norvane-desktop-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  root_ = pattern;
  for (const char* sub : {"home", "data", "config-home", "cache"}) fs::create_directories(root_ / sub);
}

Sandbox::~Sandbox() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::vector<std::string> Sandbox::environment(const std::vector<std::string>& extra) const {
  // Keyed by name so that later writes win: the caller's variables, then the sandbox's, then
  // `extra`. Entries split at the first "=", so "A=b=c" sets A to "b=c".
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  vars["HOME"] = (root_ / "home").string();
  vars["XDG_DATA_HOME"] = (root_ / "data").string();
  vars["XDG_CONFIG_HOME"] = (root_ / "config-home").string();
  vars["XDG_CACHE_HOME"] = (root_ / "cache").string();
  vars["NORVANE_CONFIG_DIR"] = config_dir().string();
  vars.insert_or_assign("NO_AT_BRIDGE", std::string(1, '1'));
  for (const std::string& entry : extra) {
    const auto eq = entry.find('=');
    vars[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

namespace {

// The result points into `strings`, which must outlive it unchanged; the closing null is what exec
// expects.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Child start(const fs::path& program, std::vector<std::string> environment, bool paint_report) {
  int err[2];
  int paint[2] = {-1, -1};
  // Close-on-exec keeps the original pipe ends out of the child; the dup2 copies made below lose
  // that flag and stay open.
  if (pipe2(err, O_CLOEXEC) != 0) std::abort();
  if (paint_report) {
    if (pipe2(paint, O_CLOEXEC) != 0) std::abort();
    environment.push_back("NORVANE_DESKTOP_PAINT_FD=3");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Copied before descriptor 3 is replaced, since err[1] could itself be 3.
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (paint_report) posix_spawn_file_actions_adddup2(&actions, paint[1], 3);
  std::vector<std::string> argv{program.string()};
  auto args = pointers(argv);
  auto envp = pointers(environment);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end, reading would never reach the end of the stream.
  close(err[1]);
  if (paint_report) close(paint[1]);
  if (rc != 0) std::abort();
  return Child{pid, err[0], paint[0]};
}

int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) break;
    if (ended < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // Reaps the killed child so no zombie stays behind.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL from elsewhere gives 128 + 9 = 137.
  return 128 + WTERMSIG(status);
}

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return out;
    }
  }
}

// Reads single bytes so nothing past the newline is consumed; the deadline covers the whole line,
// with the remaining time worked out anew each round.
bool wait_painted(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  char c = 0;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd watch{fd, POLLIN, 0};
    const int ready = poll(&watch, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') return line == "painted";
      line.push_back(c);
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
}

std::optional<std::string> run(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> args_copy = argv;
  auto args = pointers(args_copy);
  std::vector<std::string> env_copy = environment;
  auto envp = pointers(env_copy);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv.at(0).c_str(), &actions, nullptr, args.data(),
                              environment.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return std::nullopt;
  }
  // Drained before waiting, because a tool that fills the pipe blocks until someone reads; the
  // wait's time limit therefore starts only after the output ends.
  std::string text = read_all(out[0]);
  close(out[0]);
  if (wait_exit(pid) != 0) return std::nullopt;
  return text;
}

}  // namespace norvane::desktop::testing
