// Signed-in JSON calls against the test server over one connection bundle: 1,000 one after another,
// and 64 at a time. Reports calls per second and how many connections the pool opened.
#include "session.h"
#include "store/client.h"
#include "testserver_harness.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <future>

namespace {

using namespace norvane;

// Both benchmarks share one server, store, account and client through this object, so neither
// timed loop pays for setting them up. The destructor's body removes the folder before the members
// go, as members are destroyed only after that body.
struct Fixture {
  std::unique_ptr<testserver::harness::TestServer> server;
  std::filesystem::path dir = testserver::harness::make_temp_dir("norvane-bench-");
  std::shared_ptr<store::Store> st;
  std::string origin;

  Fixture() {
    server = std::move(*testserver::harness::TestServer::start());
    origin = server->http_origin();
    st = *store::Store::open(dir);
    // The account must exist before any call is timed: one_call passes just the store and this
    // handle, with no token of its own.
    auto admin =
        async::block_on(session::setup(*st, origin, server->setup_code(), "@bench", "bench password 1", false));
    if (!admin) throw std::runtime_error(admin.error().text());
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
  // A running total, not a count for one benchmark. Callers read it before and after their loop
  // and report the difference, which leaves out connections opened earlier.
  std::uint64_t connections() { return st->client_for(origin)->api.stats().connections_opened; }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The origin is taken by value so the coroutine frame owns it across suspension; the store is only
// referenced and must outlive the task.
async::Task<bool> one_call(store::Store& st, std::string origin) {
  auto op = session::call_authed<json::Value>(st, std::move(origin), "@bench", "GET", "/api/preferences");
  auto r = co_await std::move(op);
  co_return r.has_value();
}

void BM_SequentialCalls(benchmark::State& state) {
  auto& f = fixture();
  auto before = f.connections();
  std::int64_t calls = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      if (!async::block_on(one_call(*f.st, f.origin))) state.SkipWithError("a call failed");
      ++calls;
    }
  }
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate);
  state.counters["connections_opened"] = static_cast<double>(f.connections() - before);
}

void BM_ConcurrentCalls(benchmark::State& state) {
  auto& f = fixture();
  auto before = f.connections();
  std::int64_t calls = 0;
  for (auto _ : state) {
    for (int round = 0; round < 16; ++round) {
      std::atomic<int> failed{0};
      std::vector<std::future<void>> done;
      for (int i = 0; i < 64; ++i) {
        auto p = std::make_shared<std::promise<void>>();
        done.push_back(p->get_future());
        // The lambda captures nothing because it is a temporary that dies before the task
        // finishes. Its parameters are kept in the coroutine frame instead.
        auto task = [](store::Store& st, std::string origin, std::shared_ptr<std::promise<void>> p,
                       std::atomic<int>& failed) -> async::Task<void> {
          auto op = one_call(st, std::move(origin));
          // A failure is counted before the promise is set, so the count is complete once every
          // future is ready.
          if (!co_await std::move(op)) ++failed;
          p->set_value();
        }(*f.st, f.origin, p, failed);
        async::spawn(std::move(task));
      }
      // This wait must stay inside the round: the tasks hold a reference to its local counter. It
      // also caps the calls in flight at 64, giving 16 * 64 = 1,024 calls in all.
      for (auto& d : done) d.get();
      if (failed) state.SkipWithError("a call failed");
      calls += 64;
    }
  }
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate);
  state.counters["connections_opened"] = static_cast<double>(f.connections() - before);
}

// Wall time is used because the calling thread mostly waits, so its CPU time would make the rate
// far too high.
BENCHMARK(BM_SequentialCalls)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConcurrentCalls)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
