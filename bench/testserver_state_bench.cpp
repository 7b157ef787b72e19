// The test server's saved state at a studio's scale: a project of NORVANE_BENCH_FILES (default
// 100,000) files, one revision and one submit holding them all. One small change (a lock and its
// feed event) saved as the server saves it (its journal), beside the same change written as a
// whole new copy of the state (how the server saved before), and the state read back at a start.
#include "files_area.h"
#include "state.h"
#include "testserver_harness.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

using namespace testserver;

struct Big {
  std::filesystem::path dir;
  std::unique_ptr<Store> store;
  std::uint64_t locks = 0;
};

std::string hex_of(std::uint64_t n) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064llx", static_cast<unsigned long long>(n));
  return buf;
}

Big& big() {
  static Big b = [] {
    Big out;
    out.dir = harness::make_temp_dir("norvane-bench-state-");
    out.store = std::make_unique<Store>(out.dir);
    if (out.store->load()) std::abort();
    const char* env = std::getenv("NORVANE_BENCH_FILES");
    std::size_t files = env ? std::strtoul(env, nullptr, 10) : 100000;
    ProjectFiles& p = project_files(out.store->state(), "p1");
    std::vector<Change> changes;
    for (std::size_t i = 0; i < files; ++i) {
      std::string id = hex_of(i);
      p.contents.put(id, Manifest{1000, {{hex_of(i + (1ull << 40)), 1000}}});
      Change c;
      c.op = "add";
      c.path = "folder" + std::to_string(i / 100) + "/file" + std::to_string(i % 100) + ".bin";
      c.hash = id;
      c.size = 1000;
      changes.push_back(std::move(c));
    }
    Submit& s = p.submits.open("s1", {"@root", "desk"}, "everything");
    s.changes = changes;
    s.state = SubmitState::Committed;
    s.revision = p.history.commit("@root", "2026-01-01T00:00:00Z", "everything", std::move(changes));
    if (out.store->save_whole()) std::abort();
    return out;
  }();
  return b;
}

void one_change(Big& b) {
  ProjectFiles& p = project_files(b.store->state(), "p1");
  std::string path = "folder0/file" + std::to_string(b.locks++ % 100) + ".bin";
  p.locks.put({path, {"@root", "desk"}, "2026-01-01T00:00:00Z"});
  p.feed.append("lock", {{"paths", {path}}});
}

void BM_SaveOneChange(benchmark::State& state) {
  Big& b = big();
  for (auto _ : state) {
    one_change(b);
    if (b.store->save()) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SaveOneChange)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveOneChangeAsWholeCopy(benchmark::State& state) {
  Big& b = big();
  for (auto _ : state) {
    one_change(b);
    if (b.store->save_whole()) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SaveOneChangeAsWholeCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_LoadAtStart(benchmark::State& state) {
  Big& b = big();
  for (auto _ : state) {
    Store again(b.dir);
    if (again.load()) state.SkipWithError("load failed");
  }
}
BENCHMARK(BM_LoadAtStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(big().dir, ec);
  return 0;
}
