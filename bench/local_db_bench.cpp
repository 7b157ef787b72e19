// Saving and loading the cached content ids of 100,000 files, each in one transaction; and the loaded
// table's index made and looked along, in a random order and in byte order.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "local_db/local_db.h"

namespace {

namespace fs = std::filesystem;
using norvane::local_db::CachedHash;
using norvane::local_db::HashTable;
using norvane::local_db::HashUpserts;
using norvane::local_db::StateDb;

constexpr int kRows = 100000;

// Row 17 is Content/Maps/Level17/Asset17.uasset with a hash of 64 '1' characters and size 1017.
// Neighbouring rows fall in different folders, so the list is not in byte order; sorted_rows() is
// for callers that need that.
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

// The process id keeps two runs at once apart, and the constructor clears what an earlier process
// with the same id may have left. Two of these alive in one process would share a path, so each
// must be gone before the next is made.
struct Folder {
  fs::path path = fs::temp_directory_path() / ("norvane-db-bench-" + std::to_string(::getpid()));
  Folder() { fs::remove_all(path); }
  ~Folder() { fs::remove_all(path); }
};

// The library multiplies the row count by the iterations and divides by the time: 10 passes in 2
// seconds give 500,000 rows per second.
void rows_per_second(benchmark::State& state) {
  state.counters["rows_per_second"] = benchmark::Counter(kRows, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_SaveHashes(benchmark::State& state) {
  const auto upserts = rows();
  for (auto _ : state) {
    // Each pass gets a new folder and database, so every save inserts into an empty table rather
    // than updating rows from the pass before. Opening it is kept off the clock.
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
    // Lets go of the database while the clock is stopped, and before the folder's destructor
    // deletes its files.
    db->reset();
    state.ResumeTiming();
  }
  rows_per_second(state);
}
BENCHMARK(BM_SaveHashes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadHashes(benchmark::State& state) {
  // Declared before the database so that it is destroyed after it.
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

// The rows as a load reads them from a table written in byte order.
HashTable loaded_rows(const HashUpserts& upserts) {
  HashTable table;
  table.reserve(upserts.size());
  // Rows go in without a usable index: finish_load() has to run before the first find().
  for (const auto& [path, row] : upserts) table.load_row(path, row.hash, row.size, row.mtime_ns, row.settled);
  return table;
}

HashUpserts sorted_rows() {
  auto upserts = rows();
  // Strings compare byte by byte, so Level1/ comes before Level10/, as '/' is below '0'.
  std::sort(upserts.begin(), upserts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return upserts;
}

void BM_HashTableIndex(benchmark::State& state) {
  const auto upserts = sorted_rows();
  for (auto _ : state) {
    state.PauseTiming();
    // The table is made anew for each pass because finish_load() changes it; only that call is
    // timed.
    HashTable table = loaded_rows(upserts);
    state.ResumeTiming();
    table.finish_load();
    benchmark::DoNotOptimize(table);
  }
  rows_per_second(state);
}
BENCHMARK(BM_HashTableIndex)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HashTableFindShuffled(benchmark::State& state) {
  auto upserts = sorted_rows();
  HashTable table = loaded_rows(upserts);
  table.finish_load();
  // Shuffling after the load leaves the table in byte order and scatters only the lookups. The
  // fixed seed repeats the same order on every run.
  std::shuffle(upserts.begin(), upserts.end(), std::mt19937(7));
  for (auto _ : state) {
    std::size_t found = 0;
    // Adds one for each path found; the check below needs the sum, so the lookups cannot be
    // optimized away.
    for (const auto& [path, row] : upserts) found += table.find(path) != nullptr;
    if (found != upserts.size()) state.SkipWithError("rows went missing");
  }
  rows_per_second(state);
}
BENCHMARK(BM_HashTableFindShuffled)->Unit(benchmark::kMillisecond)->UseRealTime();

// A walk's looks: byte order, 100 paths a folder, each folder's looks along from its first.
void BM_HashTableFindAlong(benchmark::State& state) {
  const auto upserts = sorted_rows();
  HashTable table = loaded_rows(upserts);
  table.finish_load();
  for (auto _ : state) {
    std::size_t found = 0;
    HashTable::Along along;
    for (std::size_t i = 0; i < upserts.size(); ++i) {
      // Drops the carried position every 100 paths, 1,000 times a pass. A Level folder holds 1,000
      // of the rows, so this happens ten times within each.
      if (i % 100 == 0) along = {};
      found += table.find(upserts[i].first, along) != nullptr;
    }
    if (found != upserts.size()) state.SkipWithError("rows went missing");
  }
  rows_per_second(state);
}
BENCHMARK(BM_HashTableFindAlong)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
