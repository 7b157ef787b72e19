// Planning a submit of 25,000 pending changes in a workspace of 100,000 files: the change plan, the
// name checks and the conflict table, as the submit works them out before sending anything.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "ops/submit.h"

namespace {

namespace ws = norvane::workspace;
using norvane::local_db::BaseEntry;
using norvane::local_db::ServerFile;

constexpr int kFiles = 100000;
constexpr int kChanges = 25000;

// 100 folders of 1,000 files each: 1234 gives Content/Maps/Level34/Asset1234.uasset.
std::string path_of(int i) {
  return "Content/Maps/Level" + std::to_string(i % 100) + "/Asset" + std::to_string(i) + ".uasset";
}
// Pads the number to 64 characters with the salt, so 7 with 'a' is 63 times "a" and then "7".
// Equal arguments give equal hashes, and another salt gives a different one, which stands for
// changed content.
std::string hash_of(int i, char salt) {
  std::string h = std::to_string(i);
  return std::string(64 - h.size(), salt) + h;
}

// 20,000 edits, 2,500 deletes and 2,500 adds; every other file unchanged.
ws::StatesSnapshot workspace_snapshot() {
  norvane::scan::ScanResult scan;
  norvane::local_db::ServerFiles server;
  norvane::local_db::BaseMap base;
  ws::LocalState local;
  ws::FileStates states;
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = path_of(i);
    server[path] = ServerFile{hash_of(i, 'a'), 1000, 1};
    base[path] = BaseEntry{1, hash_of(i, 'a')};
    // Only the scanned hash and size differ here. Base and server still match, so the edit meets
    // no newer server version.
    if (i < 20000) {
      scan.files[path] = norvane::scan::LocalFile{1001, 1, hash_of(i, 'b'), true};
      states[path] = ws::Modified{};
    } else if (i < 22500) {
      // A deleted file has no scan entry, as it is gone from disk, but keeps its server and base
      // entries.
      local.changelist.del.insert(path);
      states[path] = ws::MarkedForDelete{};
    } else {
      // The remaining 77,500 files match the server and get no entry in `states`.
      scan.files[path] = norvane::scan::LocalFile{1000, 1, hash_of(i, 'a'), false};
    }
  }
  // The index starts again at 0, but the separate folder keeps these 2,500 paths from colliding
  // with existing ones. They have no server or base entry.
  for (int i = 0; i < kChanges - 22500; ++i) {
    const std::string path = "Content/New/Added" + std::to_string(i) + ".uasset";
    scan.files[path] = norvane::scan::LocalFile{10, 1, hash_of(i, 'c'), true};
    local.changelist.add.insert(path);
    states[path] = ws::MarkedForAdd{};
  }
  // Moved only now, since the loop above was still filling the map.
  local.base = std::make_shared<const norvane::local_db::BaseMap>(std::move(base));
  ws::StatesSnapshot s;
  s.scan = std::make_shared<const norvane::scan::ScanResult>(std::move(scan));
  s.server_files = std::make_shared<const norvane::local_db::ServerFiles>(std::move(server));
  s.local = std::move(local);
  s.comparison.states = std::move(states);
  return s;
}

void BM_PlanAndConflictTable(benchmark::State& state) {
  const auto snapshot = workspace_snapshot();
  // Passed for both lists; left empty, they narrow nothing, as the count check after the loop
  // confirms.
  const std::vector<std::string> all;
  std::size_t sent = 0;
  for (auto _ : state) {
    auto prepared = norvane::ops::submit::prepare(snapshot, all, all);
    sent = prepared.to_send.size();
    benchmark::DoNotOptimize(prepared);
  }
  if (sent != kChanges) state.SkipWithError(("planned " + std::to_string(sent) + " changes").c_str());
  state.counters["changes"] = static_cast<double>(sent);
  // Rounds up so that a part-filled last batch counts: with a batch size of 1,000, 25,000 changes
  // would make 25 batches and 25,001 would make 26.
  state.counters["batches"] =
      static_cast<double>((sent + norvane::ops::submit::kBatchSize - 1) / norvane::ops::submit::kBatchSize);
}
BENCHMARK(BM_PlanAndConflictTable)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
