// The `norvane` program as a whole process, each run a fork and exec of the built binary timed by the
// wall clock: `norvane --version`, and `norvane status --json` answered by a running background service
// on a workspace of 10,000 small files, each beside `git status --porcelain` (untracked cache on) over
// the same tree in the same run, the two taking turns. Reports the median of 50 runs after a warm-up,
// and the ratio to git's. NORVANE_PROGRAM_BENCH_FILES sets the file count.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testserver_harness.h"
#include "timing.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using norvane::bench::seconds_of;

constexpr int kRuns = 50;
constexpr const char* kPassword = "ann-password-1";

std::size_t file_count() {
  const char* n = std::getenv("NORVANE_PROGRAM_BENCH_FILES");
  return n ? std::strtoull(n, nullptr, 10) : 10000;
}

// One program run: ARGV[0] found on PATH, in CWD, with ENV; its output streams go to OUTPUT.
// Answers the exit code.
int run_program(const std::vector<std::string>& argv, const fs::path& cwd, const std::vector<std::string>& env,
                const fs::path& output) {
  std::vector<char*> args, vars;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& v : env) vars.push_back(const_cast<char*>(v.c_str()));
  vars.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execvpe(args[0], args.data(), vars.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  const std::size_t n = times.size();
  return (times[(n - 1) / 2] + times[n / 2]) / 2;
}

// The median wall times in seconds of RUNS calls of each of two programs, after one warm-up call of
// each; the calls take turns, so both meet the same load on the machine. False when a call fails.
bool medians_of(const std::function<bool()>& first, const std::function<bool()>& second, double& first_median,
                double& second_median) {
  if (!first() || !second()) return false;
  std::vector<double> first_times, second_times;
  bool ok = true;
  for (int i = 0; i < kRuns && ok; ++i) {
    first_times.push_back(seconds_of([&] { ok = first(); }));
    if (ok) second_times.push_back(seconds_of([&] { ok = second(); }));
  }
  if (!ok) return false;
  first_median = median(std::move(first_times));
  second_median = median(std::move(second_times));
  return true;
}

// A test server, one user with a settings folder of their own and a linked workspace of many small
// files, all submitted, with its background service running; and a git repository of the same tree.
struct Fixture {
  fs::path dir = testserver::harness::make_temp_dir("norvane-program-bench-");
  fs::path config = dir / "config", workspace = dir / "Moon", git_dir = dir / "git", log = dir / "last.log";
  std::unique_ptr<testserver::harness::TestServer> server;
  std::vector<std::string> env;

  Fixture() {
    fs::create_directories(config);
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      if (!text.starts_with("NORVANE_")) env.push_back(text);
    }
    env.push_back("NORVANE_CONFIG_DIR=" + config.string());
    env.push_back(std::string("NORVANE_PASSWORD=") + kPassword);
    auto started = testserver::harness::TestServer::start();
    if (!started) throw std::runtime_error(started.error());
    server = std::move(*started);
    norvane({"setup", server->http_origin(), server->setup_code(), "--user", "@ann"}, dir);
    norvane({"addproject", "Moon"}, dir);
    norvane({"assignmember", "@ann", "Moon"}, dir);
    norvane({"link", "Moon", workspace.string()}, dir);
    const std::size_t count = file_count();
    for (std::size_t i = 0; i < count; ++i) {
      const fs::path path =
          workspace / "Content" / ("Set" + std::to_string(i / 500)) / ("Asset" + std::to_string(i) + ".txt");
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << "asset " << i << "\n";
    }
    norvane({"add"}, workspace);
    norvane({"submit", "-m", "Ten thousand assets"}, workspace);
    norvane({"daemon", "ensure"}, workspace);
    norvane({"status", "--json"}, workspace);  // the first status warms the service
    git({"init", "-q"});
    git({"config", "core.untrackedCache", "true"});
    git({"config", "gc.auto", "0"});
    git({"update-index", "--untracked-cache"});
    git({"add", "-A"});
    git({"-c", "user.name=bench", "-c", "user.email=bench@example.com", "commit", "-qm", "tree"});
    git({"status", "--porcelain"});  // the first status fills the untracked cache
  }
  ~Fixture() {
    run_program({NORVANE_BIN, "daemon", "stop"}, dir, env, "/dev/null");
    server.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Runs a set-up step and throws with its output when it fails.
  void norvane(std::vector<std::string> args, const fs::path& cwd) {
    args.insert(args.begin(), NORVANE_BIN);
    must(args, cwd);
  }
  void git(std::vector<std::string> args) { must(git_command(std::move(args)), workspace); }
  void must(const std::vector<std::string>& argv, const fs::path& cwd) {
    if (run_program(argv, cwd, env, log) != 0) throw std::runtime_error(argv[1] + " failed: " + slurp(log));
  }

  // The repository lives beside the tree, so the tree holds only the workspace's own files.
  std::vector<std::string> git_command(std::vector<std::string> args) const {
    args.insert(args.begin(), {"git", "--git-dir=" + git_dir.string(), "--work-tree=" + workspace.string()});
    return args;
  }

  bool git_status() const {
    return run_program(git_command({"status", "--porcelain"}), workspace, env, "/dev/null") == 0;
  }
};

Fixture& fixture() {
  static Fixture shared;
  return shared;
}

// Times ARGS of `norvane` in the workspace beside git's status, and reports both medians and their ratio.
void time_beside_git(benchmark::State& state, const std::vector<std::string>& args) {
  Fixture* shared = nullptr;
  try {
    shared = &fixture();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  Fixture& f = *shared;
  std::vector<std::string> argv{NORVANE_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  double norvane_median = 0, git_median = 0;
  for (auto _ : state) {
    if (!medians_of([&] { return run_program(argv, f.workspace, f.env, "/dev/null") == 0; },
                    [&] { return f.git_status(); }, norvane_median, git_median)) {
      state.SkipWithError(("norvane " + args[0] + " or git status failed").c_str());
      return;
    }
  }
  state.counters["files"] = double(file_count());
  state.counters["norvane_ms"] = norvane_median * 1e3;
  state.counters["git_status_ms"] = git_median * 1e3;
  state.counters["ratio"] = norvane_median / git_median;
}

void BM_Version(benchmark::State& state) {
  time_beside_git(state, {"--version"});
}
BENCHMARK(BM_Version)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StatusThroughService(benchmark::State& state) {
  time_beside_git(state, {"status", "--json"});
}
BENCHMARK(BM_StatusThroughService)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
