// The folder scan and the workspace refresh at scale: a first scan of 10,000 files (2 GiB) on 1, 2
// and all cores, and a warm refresh of 100,000 unchanged files beside `git status --porcelain`
// (untracked cache on) over the same tree, timed in the same run, and beside the least any refresh of
// the tree must do: list every folder and look at each of its entries.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "async.h"
#include "local_db/workspace_state.h"
#include "platform/beneath.h"
#include "platform/folders.h"
#include "scan/scan.h"
#include "store/client.h"
#include "timing.h"
#include "workspace/workspace.h"

namespace {

namespace fs = std::filesystem;
using namespace norvane;
using bench::seconds_of;

// The process id in the name keeps two runs at the same time apart. The constructor first clears
// anything left under that name, and the destructor uses the overload with an error code because
// an exception leaving a destructor would end the program.
struct Folder {
  fs::path path;
  explicit Folder(const std::string& name)
      : path(fs::temp_directory_path() / ("norvane-scan-bench-" + name + "-" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Pins to CPUs 0 up to `cores` - 1, so 2 gives CPUs 0 and 1. Pid 0 means the calling thread, and
// threads it starts later inherit the mask, which is how the scan's own threads are limited too.
void restrict_to_cores(unsigned cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (unsigned c = 0; c < cores; ++c) CPU_SET(c, &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

// The library calls this function anew for each argument, so the folder and the flag are static:
// the 2 GiB are written once, before any timing, and removed at program exit.
void BM_FirstScan(benchmark::State& state) {
  static Folder folder("first");
  static bool made = false;
  constexpr int kFiles = 10000;
  constexpr std::uint64_t kTotal = 2ull << 30;
  if (!made) {
    // A fixed seed gives the same file contents in each run.
    std::mt19937_64 random(7);
    // Integer division gives 214,748 bytes a file, so the tree holds 2,147,480,000 bytes, 3,648
    // fewer than kTotal.
    std::vector<char> bytes(kTotal / kFiles);
    for (int i = 0; i < kFiles; ++i) {
      for (auto& b : bytes) b = static_cast<char>(random());
      // Spreads the files over 50 folders of 200 each.
      fs::path path = folder.path / ("d" + std::to_string(i % 50)) / ("f" + std::to_string(i));
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    made = true;
  }
  const unsigned cores = state.range(0) == 0 ? std::thread::hardware_concurrency() : unsigned(state.range(0));
  restrict_to_cores(cores);
  for (auto _ : state) {
    // A new cache for each iteration, so no hash from an earlier argument can be reused. Nothing
    // drops the system's page cache, so the reads may come from memory.
    scan::HashCache cache(nullptr, {});
    std::lock_guard lock(cache.mutex);
    auto result = scan::scan_workspace(folder.path.string(), {}, {}, cache);
    if (!result || result->files.size() != kFiles) state.SkipWithError("scan failed");
  }
  restrict_to_cores(std::thread::hardware_concurrency());
  state.counters["cores"] = cores;
  // The library multiplies the value by the iterations and divides by the elapsed time. The unit
  // is the decimal megabyte: about 2147 MB scanned in 2 s would show as roughly 1074.
  state.counters["MB_per_s"] = benchmark::Counter(double(kTotal) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
// Argument 0 stands for all cores. Real time is used because the calling thread's CPU time would
// leave out work done on other threads.
BENCHMARK(BM_FirstScan)->Arg(1)->Arg(2)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A server side held in memory whose view stays as it was set, so a refresh finds no server
// changes and waits for no network. Asking it for file content gives an error.
class StillServer final : public workspace::ServerSide {
 public:
  workspace::ServerViewCopy view;
  async::Task<workspace::ServerViewCopy> read_view() override { co_return view; }
  async::Task<std::expected<void, workspace::WorkspaceError>> server_tree() override {
    co_return std::expected<void, workspace::WorkspaceError>{};
  }
  async::Task<std::expected<std::vector<std::uint8_t>, workspace::WorkspaceError>> fetch_content(
      std::string, std::uint64_t) override {
    co_return std::unexpected(workspace::WorkspaceError{workspace::WorkspaceError::Message{"offline"}});
  }
};

// Lists each folder of `folders` (beneath `root`) and looks at every entry, on `threads` threads taking
// folders in turn, as the scan's listing threads do; nothing is compared or kept.
double bare_looks(const fs::path& root, const std::vector<std::string>& folders, unsigned threads) {
  auto root_fd = platform::open_root(root).value();
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> seen{0};
  const double s = seconds_of([&] {
    // The threads join when this vector goes out of scope, inside the timed lambda, so the
    // measured time lasts until the last folder is listed.
    std::vector<std::jthread> workers;
    for (unsigned t = 0; t < threads; ++t)
      workers.emplace_back([&] {
        // The atomic increment hands each index to one thread only. With 3 folders and 2 threads,
        // 0, 1 and 2 are worked on, and 3 and 4 end the threads.
        for (std::size_t i; (i = next++) < folders.size();) {
          auto fd = platform::open_folder_beneath(root_fd.get(), folders[i], false);
          if (!fd) continue;
          if (auto entries = platform::list_folder(fd->get())) seen += entries->size();
        }
      });
  });
  // Using the count keeps the compiler from treating the listing as work without a result.
  benchmark::DoNotOptimize(seen.load());
  return s;
}

void BM_WarmRefreshBesideGitStatus(benchmark::State& state) {
  constexpr int kFiles = 100000;
  Folder folder("warm");
  const fs::path root = folder.path / "ws";
  auto server = std::make_shared<StillServer>();
  auto files = std::make_shared<local_db::ServerFiles>();
  auto base = std::make_shared<local_db::BaseMap>();
  // Git rereads files whose modification time is not older than its index, so backdating them lets
  // its status rely on file metadata alone.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  for (int i = 0; i < kFiles; ++i) {
    // As 40 divides 1000, each Set folder falls in a single Area: 1,000 sets of 100 files, 25 sets
    // to an area. File 1234 becomes Content/Area34/Set234/Asset1234.uasset.
    const std::string path = "Content/Area" + std::to_string(i % 40) + "/Set" + std::to_string(i % 1000) + "/Asset" +
                             std::to_string(i) + ".uasset";
    fs::create_directories((root / path).parent_path());
    const std::string bytes = "asset " + std::to_string(i);
    std::ofstream(root / path, std::ios::binary) << bytes;
    fs::last_write_time(root / path, old);
    // The same id goes into the server's list and the base, so disk, base and server agree on
    // every file and the refresh has no change to report.
    auto id = scan::content_id_of_file((root / path).string()).value();
    (*files)[path] = {id, static_cast<std::int64_t>(bytes.size()), 1};
    (*base)[path] = {1, id};
  }
  server->view = {true, files, {}};
  // The repository lives beside the tree (only a one-line ".git" file stays in it).
  const std::string git = "cd '" + root.string() + "' && ";
  // The closing status fills the untracked cache before anything is timed, and gc.auto 0 keeps
  // automatic housekeeping out of the measurements. The && chain makes a failure at any step show
  // in the exit code.
  if (std::system((git + "git init -q --separate-git-dir='" + (folder.path / "git").string() +
                   "' && git config core.untrackedCache true && git config gc.auto 0 && git add -A && "
                   "git -c user.name=b -c user.email=b@b commit -qm tree && git status --porcelain >/dev/null")
                      .c_str()) != 0) {
    state.SkipWithError("git failed");
    return;
  }
  auto store = store::Store::open(folder.path / "cfg").value();
  store::WorkspaceEntry entry{"00000000000000aa", root.string(), "http://127.0.0.1:1", "p", "P", "@me"};
  // The factory ignores its argument and hands back the still server.
  auto ws = local_db::open_workspace(store, entry, [&](auto) { return server; }).value();
  ws->local.base = base;
  // Blocks until the coroutine has taken the state lock and finished the refresh, so timing this
  // lambda covers both.
  auto refresh = [&] {
    auto r = async::block_on([](local_db::WorkspaceState& w) -> async::Task<bool> {
      auto guard = co_await workspace::lock_state(w);
      const auto refreshed = co_await workspace::refresh_states(w, *guard, std::nullopt);
      co_return refreshed.has_value();
    }(*ws));
    if (!r) state.SkipWithError("refresh failed");
  };
  refresh();  // the first refresh fills the hash cache
  // The empty string is the root itself, which the iterator does not yield. With Content, 40 areas
  // and 1,000 sets that makes 1,042 folders.
  std::vector<std::string> folders{""};
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_directory() && !e.is_symlink()) folders.push_back(fs::relative(e.path(), root).generic_string());
  // hardware_concurrency may answer 0 when unknown, which becomes 1; 64 cores become 8 threads.
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  double git_best = 1e9, refresh_best = 1e9, looks_best = 1e9;
  for (auto _ : state) {
    // The three steps take turns so that a change in machine load touches them alike, and the best
    // of three rounds drops the slower, disturbed ones.
    for (int round = 0; round < 3; ++round) {
      git_best = std::min(git_best,
                          seconds_of([&] { (void)std::system((git + "git status --porcelain >/dev/null").c_str()); }));
      refresh_best = std::min(refresh_best, seconds_of(refresh));
      looks_best = std::min(looks_best, bare_looks(root, folders, threads));
    }
  }
  state.counters["git_status_ms"] = git_best * 1e3;
  state.counters["refresh_ms"] = refresh_best * 1e3;
  // Below 1 the refresh is faster than git: 50 ms against 100 ms gives 0.5.
  state.counters["ratio"] = refresh_best / git_best;
  state.counters["bare_looks_ms"] = looks_best * 1e3;
  state.counters["bare_looks_ratio"] = looks_best / git_best;
}
// One iteration already holds all three rounds of all three steps, so the results are in the
// counters and not in the reported time.
BENCHMARK(BM_WarmRefreshBesideGitStatus)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
