// Saving and loading the cached content ids of 100,000 files, each in one transaction.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "local_db/local_db.h"

namespace {

namespace fs = std::filesystem;
using norvane::local_db::CachedHash;
using norvane::local_db::HashUpserts;
using norvane::local_db::StateDb;

constexpr int kRows = 100000;

HashUpserts rows() {
  HashUpserts upserts;
  upserts.reserve(kRows);
  for (int i = 0; i < kRows; ++i) {
    upserts.emplace_back(
        "Content/Maps/Level" + std::to_string(i % 100) + "/Asset" + std::to_string(i) + ".uasset",
        CachedHash{std::string(64, "0123456789abcdef"[i % 16]), 1000 + i, 1700000000000000000 + i, true});
  }
  return upserts;
}

struct Folder {
  fs::path path = fs::temp_directory_path() / ("norvane-db-bench-" + std::to_string(::getpid()));
  Folder() { fs::remove_all(path); }
  ~Folder() { fs::remove_all(path); }
};

void rows_per_second(benchmark::State& state) {
  state.counters["rows_per_second"] = benchmark::Counter(kRows, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_SaveHashes(benchmark::State& state) {
  const auto upserts = rows();
  for (auto _ : state) {
    state.PauseTiming();
    Folder folder;
    auto db = StateDb::open(folder.path, "0123456789abcdef");
    if (!db) {
      state.SkipWithError(db.error().text().c_str());
      return;
    }
    state.ResumeTiming();
    if (auto saved = (*db)->save_hashes(upserts, {}); !saved) {
      state.SkipWithError(saved.error().text().c_str());
      return;
    }
    state.PauseTiming();
    db->reset();
    state.ResumeTiming();
  }
  rows_per_second(state);
}
BENCHMARK(BM_SaveHashes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadHashes(benchmark::State& state) {
  Folder folder;
  auto db = StateDb::open(folder.path, "0123456789abcdef");
  if (!db || !(*db)->save_hashes(rows(), {})) {
    state.SkipWithError("could not prepare the database");
    return;
  }
  for (auto _ : state) {
    auto loaded = (*db)->load_hashes();
    if (loaded.size() != static_cast<std::size_t>(kRows)) state.SkipWithError("rows went missing");
    benchmark::DoNotOptimize(loaded);
  }
  rows_per_second(state);
}
BENCHMARK(BM_LoadHashes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
