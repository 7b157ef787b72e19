// New connections: 64 requests at once on a fresh connection bundle, so that each opens its own
// connection, over pinned HTTPS and over plain HTTP against the test server. Reports the time of a
// round and the connections it opened.
#include "http.h"
#include "testserver_harness.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <future>

namespace {

using namespace norvane;

constexpr int kConnections = 64;

testserver::harness::TestServer& server() {
  static auto s = [] {
    testserver::harness::Options o;
    o.tls = true;
    auto started = testserver::harness::TestServer::start(o);
    if (!started) throw std::runtime_error(started.error());
    return std::move(*started);
  }();
  return *s;
}

// One round: a new bundle, 64 concurrent GETs; answers how many failed.
int round(const std::string& origin, const tls::TrustPolicy& policy, std::uint64_t& opened) {
  auto sc = http::build_server_client(origin, policy);
  if (!sc) return kConnections;
  std::atomic<int> failed{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < kConnections; ++i) {
    auto p = std::make_shared<std::promise<void>>();
    done.push_back(p->get_future());
    async::spawn([](const http::ServerClient& sc, std::shared_ptr<std::promise<void>> p,
                    std::atomic<int>& failed) -> async::Task<void> {
      auto op = http::call_json<json::Value>(sc, "GET", "/api/server");
      if (!co_await std::move(op)) ++failed;
      p->set_value();
    }(*sc, p, failed));
  }
  for (auto& d : done) d.get();
  opened += sc->api.stats().connections_opened;
  return failed.load();
}

void run(benchmark::State& state, bool pinned) {
  auto& s = server();
  const std::string origin = pinned ? s.https_origin() : s.http_origin();
  const tls::TrustPolicy policy = pinned ? tls::TrustPolicy::pin(s.fingerprint()) : tls::TrustPolicy::plain();
  std::uint64_t opened = 0;
  std::int64_t rounds = 0;
  for (auto _ : state) {
    if (round(origin, policy, opened) != 0) state.SkipWithError("a request failed");
    ++rounds;
  }
  state.counters["connections_per_round"] = static_cast<double>(opened) / static_cast<double>(rounds);
}

void BM_NewPinnedConnections(benchmark::State& state) {
  run(state, true);
}
void BM_NewPlainConnections(benchmark::State& state) {
  run(state, false);
}

BENCHMARK(BM_NewPinnedConnections)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NewPlainConnections)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
