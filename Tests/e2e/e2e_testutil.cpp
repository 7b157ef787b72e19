/*
 * Runs the norvane program for a test user in a child process and hands back its exit code and
 * output. The ways to run it share one path: build the arguments and a filtered environment, start
 * the child, then turn its wait status into a code. They differ in what the child sees: output
 * files and a given folder, a folder that no longer exists, or a terminal with scripted answers.
 * The background service is found through /proc by its command line and configuration folder,
 * which is how stopping it can be confirmed.
 */
#include "e2e_testutil.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace norvane::e2e {
namespace {

// The result points into the strings of texts and ends with the null that exec expects, so texts
// must outlive it and stay unchanged until the child has started.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// A child ended by a signal gives 128 plus the signal number, so SIGKILL (9) reads as 137. A wait
// interrupted by a signal is taken up again.
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// A file that can't be opened reads as empty text, so a test can't tell it from an empty file
// here.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // A file that isn't checked out may be read-only on disk; without this the write below would
  // fail silently.
  if (fs::exists(path)) fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
  std::ofstream(path, std::ios::binary) << text;
}

// Returns 0 when no service runs for this configuration folder. A process that ends during the
// scan reads as empty and is passed over.
int service_pid(const fs::path& config) {
  const std::string wanted = "NORVANE_CONFIG_DIR=" + config.string();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = contents(entry.path() / "cmdline");
    // Arguments in cmdline are separated by null bytes. The explicit length 13 (6 + 1 + 5 + 1)
    // keeps them in the string, which would otherwise end after "daemon".
    if (cmdline.find(std::string("daemon\0serve\0", 13)) == std::string::npos) continue;
    const std::string environ = contents(entry.path() / "environ");
    // The closing null makes the value match to its end: a folder ending in "bo" isn't found in
    // the entry of one ending in "bo2".
    if (environ.find(wanted + '\0') != std::string::npos) return std::stoi(name);
  }
  return 0;
}

User::User(fs::path home) : home_(std::move(home)) {
  fs::create_directories(config());
}

User::~User() {
  run({"daemon", "stop"}, home_);
}

// Returns an empty text on success, otherwise the reason. The command's own success isn't enough:
// the process must also be gone from /proc, polled for up to two minutes.
std::string User::stop_service() const {
  const Result stopped = run({"daemon", "stop"}, home_);
  if (stopped.code != 0) return "daemon stop: " + stopped.err;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (service_pid(config()) != 0) {
    if (std::chrono::steady_clock::now() >= until) return "the background service did not stop: " + stopped.out;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

// NORVANE_ variables of the test run itself are dropped so that they can't change a result; those
// in vars are added afterwards and do reach the child.
std::vector<std::string> User::environment(const Vars& vars) const {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (!text.starts_with("NORVANE_")) env.push_back(text);
  }
  env.push_back("NORVANE_CONFIG_DIR=" + config().string());
  for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
  return env;
}

Result User::run(const std::vector<std::string>& args, const fs::path& cwd, const Vars& vars) const {
  std::vector<std::string> argv{NORVANE_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = environment(vars);
  // Files of this run's own: one user may run several commands at once.
  static std::atomic<unsigned> runs{0};
  const std::string run_name = "run-" + std::to_string(runs.fetch_add(1));
  const fs::path out = home_ / (run_name + ".out"), err = home_ / (run_name + ".err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Changes the folder in the child alone, so commands run from several threads don't disturb each
  // other.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  auto arg_ptrs = pointers(argv);
  auto env_ptrs = pointers(env);
  const int failed = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return Result{-1, "", "could not start norvane"};
  Result result;
  result.code = wait_for(pid);
  result.out = contents(out);
  result.err = contents(err);
  std::error_code ignored;
  fs::remove(out, ignored);
  fs::remove(err, ignored);
  return result;
}

// The child enters the folder and removes it before exec, so norvane starts in a folder that is
// gone. A failed step exits with 127. The output names are fixed, so one user can't have two of
// these runs at once.
Result User::run_in_gone_folder(const std::vector<std::string>& args, const Vars& vars) const {
  std::vector<std::string> argv{NORVANE_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = environment(vars);
  auto arg_ptrs = pointers(argv);
  auto env_ptrs = pointers(env);
  const fs::path gone = home_ / "gone", out = home_ / "last.out", err = home_ / "last.err";
  fs::create_directories(gone);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || o < 0 || e < 0 || ::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(127);
    if (::chdir(gone.c_str()) != 0 || ::rmdir(gone.c_str()) != 0) ::_exit(127);
    ::execve(argv[0].c_str(), arg_ptrs.data(), env_ptrs.data());
    ::_exit(127);
  }
  Result result;
  result.code = wait_for(pid);
  result.out = contents(out);
  result.err = contents(err);
  return result;
}

// Each script entry is a prompt to wait for and the answer to type, taken in order. Prompts that
// were met are returned, so a test can see which were asked.
TerminalResult User::run_at_terminal(const std::vector<std::string>& args, const fs::path& cwd,
                                     const std::vector<std::pair<std::string, std::string>>& script,
                                     const Vars& vars) const {
  std::vector<std::string> argv{NORVANE_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = environment(vars);
  auto arg_ptrs = pointers(argv);
  auto env_ptrs = pointers(env);
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(argv[0].c_str(), arg_ptrs.data(), env_ptrs.data());
    ::_exit(127);
  }
  TerminalResult result;
  std::size_t next = 0, seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // the child has gone and closed the terminal
    result.screen.append(buffer, static_cast<std::size_t>(n));
    while (next < script.size()) {
      // Searches all the text so far, so a prompt split over two reads is still found. Starting at
      // seen keeps an answered prompt from matching again: one of 6 characters found at 0 moves
      // the next search to 6.
      const std::size_t at = result.screen.find(script[next].first, seen);
      if (at == std::string::npos) break;
      seen = at + script[next].first.size();
      result.prompts.push_back(script[next].first);
      const std::string answer = script[next].second + "\n";
      if (::write(master, answer.data(), answer.size()) < 0) break;
      ++next;
    }
  }
  ::close(master);
  result.code = wait_for(pid);
  return result;
}

}  // namespace norvane::e2e
