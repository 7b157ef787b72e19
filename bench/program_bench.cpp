// The `norvane` program as a whole process, each run a fork and exec of the built binary timed by the
// wall clock, each beside `git status --porcelain` (untracked cache on) over the same tree in the same
// run, the two taking turns, reporting both medians after a warm-up and the ratio to git's:
// - `norvane --version`, and `norvane status --json` answered by a running background service, on a
//   workspace of 10,000 small files (NORVANE_PROGRAM_BENCH_FILES sets the count), 50 runs;
// - on a studio-sized workspace of 100,000 files (1,000 folders of 100 files of 100 to 3,000 bytes;
//   NORVANE_PROGRAM_BENCH_LARGE_FILES sets the count), 5 runs each, the page cache warm for both:
//   the first `status` after the service was stopped (the command starts it and the service opens
//   and refreshes the workspace from its state database), `status --no-daemon` (the same work in the
//   command's own process, with its peak memory), and a warm `status` through the running service;
// - the floor under the cold path: SQLite's own scan of the three large tables of that workspace's
//   state database (base, cached content ids, server list), one after another and side by side.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testserver_harness.h"
#include "timing.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using norvane::bench::seconds_of;

constexpr const char* kPassword = "ann-password-1";

std::size_t env_count(const char* name, std::size_t fallback) {
  const char* n = std::getenv(name);
  return n ? std::strtoull(n, nullptr, 10) : fallback;
}

// What a fixture's workspace holds: COUNT files, PER_FOLDER to a folder, each of MIN_BYTES to MAX_BYTES.
struct Shape {
  std::size_t count = 0;
  std::size_t per_folder = 0;
  std::size_t min_bytes = 0;
  std::size_t max_bytes = 0;
};

Shape small_shape() {
  return {env_count("NORVANE_PROGRAM_BENCH_FILES", 10000), 500, 0, 0};
}
Shape large_shape() {
  return {env_count("NORVANE_PROGRAM_BENCH_LARGE_FILES", 100000), 100, 100, 3000};
}

// One program run: ARGV[0] found on PATH, in CWD, with ENV; its output streams go to OUTPUT.
// Answers the exit code; PEAK_BYTES, when given, gets the process's peak resident memory.
int run_program(const std::vector<std::string>& argv, const fs::path& cwd, const std::vector<std::string>& env,
                const fs::path& output, double* peak_bytes = nullptr) {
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
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {}
  if (peak_bytes) *peak_bytes = double(usage.ru_maxrss) * 1024;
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
// each; the calls take turns, so both meet the same load on the machine. `before_first`, untimed, runs
// before each turn, which times the second, then the first. False when a call fails.
bool medians_of(int runs, const std::function<bool()>& first, const std::function<bool()>& second, double& first_median,
                double& second_median, const std::function<bool()>& before_first = {}) {
  auto prepare = [&] { return !before_first || before_first(); };
  if (!prepare() || !first() || !second()) return false;
  std::vector<double> first_times, second_times;
  bool ok = true;
  // The second (the peer) goes first: a service just started goes on working after its first answer (it
  // walks the tree again once it watches it), and a peer timed right after would share the machine.
  for (int i = 0; i < runs && ok; ++i) {
    ok = prepare();
    if (ok) second_times.push_back(seconds_of([&] { ok = second(); }));
    if (ok) first_times.push_back(seconds_of([&] { ok = first(); }));
  }
  if (!ok) return false;
  first_median = median(std::move(first_times));
  second_median = median(std::move(second_times));
  return true;
}

// Deterministic bytes for file I of a fixture, N of them.
std::string file_bytes(std::size_t i, std::size_t n) {
  std::string out(n, '\0');
  std::uint64_t seed = i * 0x9e3779b97f4a7c15ULL + 1;
  for (auto& c : out) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    c = static_cast<char>('a' + (seed >> 59));
  }
  return out;
}

// A test server, one user with a settings folder of their own and a linked workspace of many small
// files, all submitted, with its background service running; and a git repository of the same tree.
struct Fixture {
  fs::path dir = testserver::harness::make_temp_dir("norvane-program-bench-");
  fs::path config = dir / "config", workspace = dir / "Moon", git_dir = dir / "git", log = dir / "last.log";
  std::unique_ptr<testserver::harness::TestServer> server;
  std::vector<std::string> env;
  Shape shape;

  explicit Fixture(Shape shape_) : shape(shape_) {
    fs::create_directories(config);
    env = norvane::bench::command_environment(config, kPassword);
    auto started = testserver::harness::TestServer::start();
    if (!started) throw std::runtime_error(started.error());
    server = std::move(*started);
    norvane({"setup", server->http_origin(), server->setup_code(), "--user", "@ann"}, dir);
    norvane({"addproject", "Moon"}, dir);
    norvane({"assignmember", "@ann", "Moon"}, dir);
    norvane({"link", "Moon", workspace.string()}, dir);
    for (std::size_t i = 0; i < shape.count; ++i) {
      const fs::path path = workspace / "Content" / ("Set" + std::to_string(i / shape.per_folder)) /
                            ("Asset" + std::to_string(i) + ".txt");
      if (i % shape.per_folder == 0) fs::create_directories(path.parent_path());
      std::ofstream out(path, std::ios::binary);
      if (shape.max_bytes == 0)
        out << "asset " << i << "\n";
      else
        out << file_bytes(i, shape.min_bytes + (i * 7919) % (shape.max_bytes - shape.min_bytes + 1));
    }
    norvane({"add"}, workspace);
    norvane({"submit", "-m", "All the assets"}, workspace);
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

Fixture& small_fixture() {
  static Fixture shared(small_shape());
  return shared;
}
Fixture& large_fixture() {
  static Fixture shared(large_shape());
  return shared;
}

// The shared fixture, or none when making it failed (the benchmark is then skipped with the reason).
Fixture* fixture_or_skip(benchmark::State& state, Fixture& (*fixture)()) {
  try {
    return &fixture();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return nullptr;
  }
}

// How the service stands before each timed run.
enum class Service { running, stopped };

// Times ARGS of `norvane` in the workspace beside git's status, and reports both medians and their ratio.
void time_beside_git(benchmark::State& state, Fixture& (*fixture)(), int runs, const std::vector<std::string>& args,
                     Service service = Service::running) {
  Fixture* shared = fixture_or_skip(state, fixture);
  if (!shared) return;
  Fixture& f = *shared;
  std::vector<std::string> argv{NORVANE_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::function<bool()> before;
  if (service == Service::stopped)
    before = [&] { return run_program({NORVANE_BIN, "daemon", "stop"}, f.workspace, f.env, "/dev/null") == 0; };
  else
    before = [&] { return run_program({NORVANE_BIN, "daemon", "ensure"}, f.workspace, f.env, "/dev/null") == 0; };
  double norvane_median = 0, git_median = 0, peak = 0;
  auto run_norvane = [&] {
    double bytes = 0;
    const bool ok = run_program(argv, f.workspace, f.env, "/dev/null", &bytes) == 0;
    peak = std::max(peak, bytes);
    return ok;
  };
  for (auto _ : state) {
    if (!medians_of(
            runs, run_norvane, [&] { return f.git_status(); }, norvane_median, git_median, before)) {
      state.SkipWithError(("norvane " + args[0] + " or git status failed").c_str());
      return;
    }
  }
  state.counters["files"] = double(f.shape.count);
  state.counters["norvane_ms"] = norvane_median * 1e3;
  state.counters["git_status_ms"] = git_median * 1e3;
  state.counters["ratio"] = norvane_median / git_median;
  state.counters["command_peak_MB"] = peak / 1e6;  // the command's own process, not the service's
}

void BM_Version(benchmark::State& state) {
  time_beside_git(state, small_fixture, 50, {"--version"});
}
BENCHMARK(BM_Version)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StatusThroughService(benchmark::State& state) {
  time_beside_git(state, small_fixture, 50, {"status", "--json"});
}
BENCHMARK(BM_StatusThroughService)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Turns of each large workspace's figure: on a shared machine the medians of five turns of one build moved
// by a fifth from one run to the next (77-97 ms for `status --no-daemon`).
constexpr int kLargeTurns = 15;

void BM_LargeFirstStatusAfterServiceStart(benchmark::State& state) {
  time_beside_git(state, large_fixture, kLargeTurns, {"status"}, Service::stopped);
}
BENCHMARK(BM_LargeFirstStatusAfterServiceStart)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LargeStatusWithoutService(benchmark::State& state) {
  time_beside_git(state, large_fixture, kLargeTurns, {"status", "--no-daemon"}, Service::stopped);
}
BENCHMARK(BM_LargeStatusWithoutService)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LargeWarmStatus(benchmark::State& state) {
  time_beside_git(state, large_fixture, kLargeTurns, {"status"});
}
BENCHMARK(BM_LargeWarmStatus)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Steps through every row of one table on a connection of its own, reading each text column where
// SQLite holds it, as the workspace's loading does before it builds anything. False on a failure.
bool scan_table(const fs::path& db, const char* select) {
  sqlite3* conn = nullptr;
  bool ok = sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
  // Connections opened side by side on a database no one has open wait for the first to set up its
  // shared index, as the program's own do, instead of failing as busy.
  ok = ok && sqlite3_busy_timeout(conn, 5000) == SQLITE_OK;
  sqlite3_stmt* stmt = nullptr;
  ok = ok && sqlite3_prepare_v2(conn, select, -1, &stmt, nullptr) == SQLITE_OK;
  std::size_t bytes = 0;
  int rc = SQLITE_DONE;
  while (ok && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    for (int column = 0; column < sqlite3_column_count(stmt); ++column) {
      if (sqlite3_column_type(stmt, column) == SQLITE_TEXT) {
        (void)sqlite3_column_text(stmt, column);
        bytes += std::size_t(sqlite3_column_bytes(stmt, column));
      }
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  benchmark::DoNotOptimize(bytes);
  return ok && rc == SQLITE_DONE;
}

// SQLite's own scan of the base, the cached content ids and the server list of the large workspace,
// one after another and side by side (a thread and a connection each), beside git's status.
void BM_LargeStateTablesScan(benchmark::State& state) {
  Fixture* shared = fixture_or_skip(state, large_fixture);
  if (!shared) return;
  Fixture& f = *shared;
  fs::path db;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(f.config / "workspaces", ec))
    if (fs::exists(entry.path() / "state.db")) db = entry.path() / "state.db";
  const char* const selects[] = {"SELECT path, revision, hash FROM base",
                                 "SELECT path, size, mtime_ns, hash, settled FROM hashes",
                                 "SELECT path, hash, size, revision FROM server_files"};
  auto one_after_another = [&] {
    return std::all_of(std::begin(selects), std::end(selects), [&](const char* s) { return scan_table(db, s); });
  };
  auto side_by_side = [&] {
    bool ok[3] = {};
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < 3; ++i) threads.emplace_back([&, i] { ok[i] = scan_table(db, selects[i]); });
    }
    return ok[0] && ok[1] && ok[2];
  };
  double sequential = 0, parallel = 0, git_median = 0, git_again = 0;
  for (auto _ : state) {
    if (db.empty() ||
        !medians_of(
            5, one_after_another, [&] { return f.git_status(); }, sequential, git_median) ||
        !medians_of(
            5, side_by_side, [&] { return f.git_status(); }, parallel, git_again)) {
      state.SkipWithError("the state database or git status failed");
      return;
    }
  }
  state.counters["one_after_another_ms"] = sequential * 1e3;
  state.counters["side_by_side_ms"] = parallel * 1e3;
  state.counters["git_status_ms"] = (git_median + git_again) / 2 * 1e3;
  state.counters["one_after_another_ratio"] = sequential / git_median;
  state.counters["side_by_side_ratio"] = parallel / git_again;
}
BENCHMARK(BM_LargeStateTablesScan)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The resident and peak memory of the fixture's background service, from its /proc status (the
// `norvane daemon serve` process whose settings folder is the fixture's).
struct Memory {
  double rss = 0, peak = 0;  // bytes
};
std::optional<Memory> service_memory(const Fixture& f) {
  const std::string wanted = "NORVANE_CONFIG_DIR=" + f.config.string();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = slurp(entry.path() / "cmdline"), environ_text = slurp(entry.path() / "environ");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find("daemon serve") == std::string::npos) continue;
    bool ours = false;
    for (std::size_t at = 0; at < environ_text.size() && !ours; at = environ_text.find('\0', at) + 1) {
      ours = environ_text.compare(at, wanted.size() + 1, wanted + '\0') == 0;
      if (environ_text.find('\0', at) == std::string::npos) break;
    }
    if (!ours) continue;
    Memory m;
    std::istringstream status(slurp(entry.path() / "status"));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) m.rss = std::stod(line.substr(6)) * 1024;
      if (line.starts_with("VmHWM:")) m.peak = std::stod(line.substr(6)) * 1024;
    }
    return m;
  }
  return std::nullopt;
}

// The service's memory per tracked file after the first status of the large workspace (as the command
// ends, and settled a second later), then the pull of the whole tree into a second workspace of the
// same project by a just-started service: its time, the service's peak while pulling and its memory per
// tracked file after; each also once the service, idle, has given its free memory back.
void BM_LargeServiceMemoryAndPull(benchmark::State& state) {
  Fixture* shared = fixture_or_skip(state, large_fixture);
  if (!shared) return;
  Fixture& f = *shared;
  const fs::path second = f.dir / "Moon2";
  const double files = double(f.shape.count);
  auto stop = [&] { return run_program({NORVANE_BIN, "daemon", "stop"}, f.workspace, f.env, "/dev/null") == 0; };
  auto run = [&](std::vector<std::string> args, const fs::path& cwd) {
    args.insert(args.begin(), NORVANE_BIN);
    return run_program(args, cwd, f.env, "/dev/null") == 0;
  };
  for (auto _ : state) {
    std::optional<Memory> after_status, status_settled, status_idle, after_pull, pull_idle;
    // The service gives what a whole refresh freed back once it has answered (the answer is made from
    // the same pools), which may still be under way when the command ends: settled, a second later.
    auto settled = [&] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      return service_memory(f);
    };
    // The service gives the allocator's free memory back after 5 s without requests.
    auto idle = [&] {
      std::this_thread::sleep_for(std::chrono::seconds(8));
      return service_memory(f);
    };
    double pull_s = 0;
    bool ok = stop() && run({"status"}, f.workspace) && (after_status = service_memory(f)).has_value() &&
              (status_settled = settled()).has_value() && (status_idle = idle()).has_value() &&
              run({"link", "Moon", second.string()}, f.dir) && stop();
    if (ok) {
      // The pull flushes the file system once its files are written, and would flush whatever the
      // fixture and the steps before left unwritten with them.
      ::sync();
      pull_s = seconds_of([&] { ok = run({"pull"}, second); });
    }
    ok = ok && (after_pull = service_memory(f)).has_value() && (pull_idle = idle()).has_value();
    if (!ok) {
      state.SkipWithError("a command failed or the service was not found");
      return;
    }
    state.counters["files"] = files;
    state.counters["status_rss_MB"] = after_status->rss / 1e6;
    state.counters["status_bytes_per_file"] = after_status->rss / files;
    state.counters["status_settled_MB"] = status_settled->rss / 1e6;
    state.counters["status_settled_bytes_per_file"] = status_settled->rss / files;
    state.counters["status_idle_MB"] = status_idle->rss / 1e6;
    state.counters["status_idle_bytes_per_file"] = status_idle->rss / files;
    state.counters["pull_s"] = pull_s;
    state.counters["pull_peak_MiB"] = after_pull->peak / double(1 << 20);
    state.counters["pull_rss_MB"] = after_pull->rss / 1e6;
    state.counters["pull_bytes_per_file"] = after_pull->rss / files;
    state.counters["pull_idle_MB"] = pull_idle->rss / 1e6;
  }
}
BENCHMARK(BM_LargeServiceMemoryAndPull)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
