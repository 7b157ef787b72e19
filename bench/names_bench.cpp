// Building the name clash index over 100,000 project paths and testing every path against it, as a
// submit does over the server's and the workspace's paths. Reports the index's memory.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "names.h"

// Live heap bytes, counted by replacing the global allocation functions; every allocation carries
// its size in front of it. (GCC takes the free() of a block that operator new got from malloc()
// for a mismatch once both are inlined.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<long long> g_live_bytes{0};
constexpr std::size_t kHeader = alignof(std::max_align_t);
}  // namespace

void* operator new(std::size_t size) {
  void* block = std::malloc(size + kHeader);
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = size;
  g_live_bytes += static_cast<long long>(size);
  return static_cast<char*>(block) + kHeader;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  void* block = static_cast<char*>(p) - kHeader;
  g_live_bytes -= static_cast<long long>(*static_cast<std::size_t*>(block));
  std::free(block);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace {

using norvane::protocol::names::FoldIndex;

constexpr int kPaths = 100000;

// A game project's layout: a few top folders, levels, asset kinds, some accented names.
std::vector<std::string> project_paths() {
  std::vector<std::string> paths;
  paths.reserve(kPaths);
  const char* tops[] = {"Content", "Source", "Config", "Plugins", "Docs"};
  for (int i = 0; i < kPaths; ++i) {
    std::string p = tops[i % 5];
    p += "/Maps/Level" + std::to_string(i % 97) + "/" + (i % 11 == 0 ? "Caf\u00e9" : "Props");
    p += "/Kind" + std::to_string(i % 13) + "/Asset_" + std::to_string(i) + ".uasset";
    paths.push_back(std::move(p));
  }
  return paths;
}

// Paths near the 1,024-byte limit that share nothing beyond their first folder: the worst case
// for an index that copies every prefix.
std::vector<std::string> long_paths(int count) {
  std::vector<std::string> paths;
  paths.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    std::string p = "deep/" + std::to_string(i);
    while (p.size() < 1010) p += "/Segment" + std::to_string(p.size() % 10);
    paths.push_back(std::move(p));
  }
  return paths;
}

void build_and_test(benchmark::State& state, const std::vector<std::string>& paths) {
  long long index_bytes = 0;
  for (auto _ : state) {
    const long long before = g_live_bytes;
    FoldIndex index;
    for (const auto& p : paths) index.insert(p);
    index_bytes = g_live_bytes - before;
    int clashes = 0;
    for (const auto& p : paths) clashes += index.find_clash(p).has_value();
    benchmark::DoNotOptimize(clashes);
  }
  std::size_t input_bytes = 0;
  for (const auto& p : paths) input_bytes += p.size();
  state.counters["paths"] = static_cast<double>(paths.size());
  state.counters["input_MB"] = static_cast<double>(input_bytes) / 1e6;
  state.counters["index_MB"] = static_cast<double>(index_bytes) / 1e6;
  state.counters["paths_per_s"] =
      benchmark::Counter(static_cast<double>(paths.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_FoldIndexProjectPaths(benchmark::State& state) {
  build_and_test(state, project_paths());
}
BENCHMARK(BM_FoldIndexProjectPaths)->Unit(benchmark::kMillisecond);

void BM_FoldIndexLongPaths(benchmark::State& state) {
  build_and_test(state, long_paths(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_FoldIndexLongPaths)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
