// The push of new content to the test server on loopback, by packs and by signed URLs, beside
// `svn import` of the same tree into an svnserve on loopback, timed in the same run; and the chunks a
// one-byte edit in the middle of one large file sends again; the push reports its peak resident memory
// (the process's, counted from just before it, beside what it held then). Each server first takes
// 128 MiB of other content, untimed. Beside them, the least the test server's chunk store must do for
// the push: the same bytes stored its way, without network or hashing. NORVANE_PUSH_BENCH_MB sets the
// size (default 1024).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "async.h"
#include "content.h"
#include "store/client.h"
#include "store/store.h"
#include "svnserve.h"
#include "testserver_harness.h"
#include "transfer/push.h"

namespace {

namespace fs = std::filesystem;
using namespace norvane;

std::uint64_t total_bytes() {
  const char* mb = std::getenv("NORVANE_PUSH_BENCH_MB");
  return (mb ? std::strtoull(mb, nullptr, 10) : 1024) << 20;
}

struct Folder {
  fs::path path;
  explicit Folder(const std::string& name)
      : path(fs::temp_directory_path() / ("norvane-push-bench-" + name + "-" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

constexpr int kFiles = 64;
constexpr std::uint64_t kWarmUpBytes = 128u << 20;  // as much as 4 packs

// kFiles files of random bytes, new for every seed (nothing of one tree is on the server before).
void make_tree(const fs::path& root, std::uint64_t seed, std::uint64_t total) {
  std::mt19937_64 random(seed);
  std::vector<std::uint64_t> words(total / kFiles / 8);
  for (int i = 0; i < kFiles; ++i) {
    for (auto& w : words) w = random();
    fs::path p = root / ("d" + std::to_string(i % 8)) / ("f" + std::to_string(i) + ".bin");
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size() * 8));
  }
  // On disk before the timing starts: the tree's own write-back would share the disk with what is timed.
  ::sync();
}

std::string id_of(const fs::path& p) {
  auto spans = protocol::content::chunk_file(p);
  std::vector<protocol::ChunkRef> refs;
  for (const auto& s : *spans) refs.push_back({s.hash, s.size});
  return protocol::content::content_id(refs);
}

std::vector<transfer::PushEntry> entries_of(const fs::path& root) {
  std::vector<transfer::PushEntry> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.push_back({e.path(), id_of(e.path()), {}, {}, e.file_size()});
  return out;
}

// The process's peak resident memory is counted from here on.
void reset_peak_memory() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// The peak resident memory since the last reset, in MB.
double peak_memory_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) / 1024;
  return 0;
}

struct Server {
  std::unique_ptr<testserver::harness::TestServer> server;
  Folder config{"config"};
  std::shared_ptr<store::Store> st;
  std::optional<transfer::ProjectSession> session;
  std::string project;

  bool start() {
    // The chunks go to disk past the page cache, as a real server's storage takes them: new page-cache
    // pages cost this machine more than the disk does.
    testserver::harness::Options options;
    options.extra_args = {"--chunk-writes", "direct"};
    auto s = testserver::harness::TestServer::start(options);
    if (!s) return false;
    server = std::move(*s);
    auto admin = server->setup_admin("@bench", "bench password 1");
    auto p = server->seed_project("bench", {"@bench"});
    if (!admin || !p) return false;
    project = (*p)["id"].get<std::string>();
    auto opened = store::Store::open(config.path);
    if (!opened) return false;
    st = *opened;
    auto sc = st->client_for(server->http_origin());
    if (!sc) return false;
    session = transfer::ProjectSession{*sc, (*admin)["token"].get<std::string>(), project, nullptr, std::nullopt};
    return warm_up();
  }
  void direct(bool on) const { server->control("POST", "/_control/files/projects/" + project, {{"direct", on}}); }
  // Some other content taken by each road first, untimed: a studio's server has long been running,
  // and a new process's first bodies cost this machine a page fault per page.
  bool warm_up() {
    for (const bool on : {false, true}) {
      Folder tree(on ? "warm-urls" : "warm-packs");
      make_tree(tree.path, on ? 101 : 100, kWarmUpBytes);
      direct(on);
      for (const auto& o : async::block_on(transfer::push(entries_of(tree.path), std::chrono::seconds(60), *session)))
        if (!o) return false;
    }
    ::malloc_trim(0);  // what the warm-up left unused is not counted in the pushes' peaks
    return true;
  }
};

Server& server() {
  static Server s;
  static bool ok = s.start();
  if (!ok) std::abort();
  return s;
}

void BM_Push(benchmark::State& state) {
  const bool direct = state.range(0) != 0;
  const std::uint64_t total = total_bytes();
  Folder tree(direct ? "urls" : "packs");
  make_tree(tree.path, direct ? 2 : 1, total);
  auto entries = entries_of(tree.path);
  auto& s = server();
  s.direct(direct);
  reset_peak_memory();
  const double before = peak_memory_mb();
  for (auto _ : state) {
    auto out = async::block_on(transfer::push(entries, std::chrono::seconds(60), *s.session));
    for (const auto& o : out)
      if (!o) state.SkipWithError(o.error().text().c_str());
  }
  state.counters["MB_per_s"] = benchmark::Counter(double(total) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_rss_MB"] = peak_memory_mb();
  state.counters["rss_before_MB"] = before;
}
BENCHMARK(BM_Push)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The test server's chunk store for the same bytes: chunk files of 2 MiB written straight to the disk
// on 4 threads, each written aside and renamed in, a flush after each 32 MiB, as the store does them.
void BM_StoreFloor(benchmark::State& state) {
  constexpr std::size_t kChunk = 2u << 20;
  constexpr std::size_t kFlushEvery = 16;  // chunks
  const std::size_t count = total_bytes() / kChunk;
  Folder store("store");
  void* raw = nullptr;
  if (posix_memalign(&raw, 4096, kChunk) != 0) return state.SkipWithError("no memory");
  std::unique_ptr<void, decltype(&std::free)> bytes(raw, &std::free);
  std::memset(raw, 7, kChunk);
  std::atomic<bool> good{true};
  for (auto _ : state) {
    std::atomic<std::size_t> next{0};
    auto writer = [&] {
      for (std::size_t i; (i = next++) < count;) {
        const fs::path aside = store.path / (std::to_string(i) + ".tmp"), in = store.path / std::to_string(i);
        const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_DIRECT | O_CLOEXEC, 0644);
        if (fd < 0 || ::pwrite(fd, raw, kChunk, 0) != static_cast<ssize_t>(kChunk)) good = false;
        if (fd >= 0) ::close(fd);
        if (::rename(aside.c_str(), in.c_str()) != 0) good = false;
        if (i % kFlushEvery == kFlushEvery - 1) {
          const int written = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
          if (written < 0 || ::fdatasync(written) != 0) good = false;
          if (written >= 0) ::close(written);
        }
      }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back(writer);
    for (auto& t : threads) t.join();
    ::sync();
  }
  if (!good) state.SkipWithError("the disk refused direct writes");
  state.counters["MB_per_s"] =
      benchmark::Counter(double(count * kChunk) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_StoreFloor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// svn import of the same amount of new data into svnserve on loopback, after an untimed first import.
void BM_SvnImport(benchmark::State& state) {
  const std::uint64_t total = total_bytes();
  Folder tree("svn-tree");
  make_tree(tree.path, 3, total);
  Folder repo("svn-repo");
  const bench::SvnServe svn(repo.path);
  if (!svn.ready()) return state.SkipWithError("svnadmin is missing (Debian package subversion)");
  {
    Folder warm("svn-warm");  // untimed, as for the test server
    make_tree(warm.path, 102, kWarmUpBytes);
    if (!svn.import(warm.path, "warm", "Push benchmark import")) state.SkipWithError("svn import failed");
  }
  for (auto _ : state) {
    if (!svn.import(tree.path, "tree", "Push benchmark import")) state.SkipWithError("svn import failed");
  }
  state.counters["MB_per_s"] = benchmark::Counter(double(total) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SvnImport)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One file of the whole size, pushed, then one byte in its middle changed and pushed again.
void BM_OneByteEdit(benchmark::State& state) {
  const std::uint64_t total = total_bytes();
  Folder tree("edit");
  const auto file = tree.path / "big.bin";
  {
    std::mt19937_64 random(4);
    std::ofstream out(file, std::ios::binary);
    std::vector<std::uint64_t> words(1 << 17);
    for (std::uint64_t done = 0; done < total; done += words.size() * 8) {
      for (auto& w : words) w = random();
      out.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size() * 8));
    }
  }
  auto& s = server();
  s.direct(false);
  auto first = async::block_on(transfer::push(entries_of(tree.path), std::chrono::seconds(60), *s.session));
  if (!first[0]) return state.SkipWithError(first[0].error().text().c_str());
  {
    std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(total / 2));
    f.put('x');
  }
  std::uint64_t sent = 0;
  for (auto _ : state) {
    auto again = async::block_on(transfer::push(entries_of(tree.path), std::chrono::seconds(60), *s.session));
    if (!again[0]) return state.SkipWithError(again[0].error().text().c_str());
    sent = again[0]->sent;
  }
  state.counters["chunks_sent_again"] = double(sent);
}
BENCHMARK(BM_OneByteEdit)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
