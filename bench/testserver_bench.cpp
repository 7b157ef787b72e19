// Serving packs over loopback: a pack fetch of NORVANE_BENCH_PACK_MIB (default 1024) MiB of chunks,
// read by an HTTP client in this process and by curl, and single chunks through signed URLs.
#include "chunking.h"
#include "digest.h"
#include "pack.h"
#include "testserver_harness.h"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace {

using namespace testserver;
using nlohmann::json;

// Starts one test server, pushes generated chunks to a project on it, and times reading them back.
// The benchmarks share a single Seeded value, built by the first one to ask for it and before its
// timed loop, so pushing is never part of a result. Its byte count covers chunk payload without
// framing, and the pack benchmarks use it both as the least a fetch must deliver and as the basis
// of their throughput.
struct Seeded {
  std::unique_ptr<harness::TestServer> server;
  std::string token, project, fetch_body, chunk_url;
  std::uint64_t bytes = 0;
};

// A 64-bit linear congruential generator, of which only the top byte is kept because the low bits
// of such a sequence repeat after short periods. The same seed gives the same bytes, so runs are
// comparable.
std::string noise(std::size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  for (auto& c : out) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    c = static_cast<char>(seed >> 56);
  }
  return out;
}

Seeded& seeded() {
  static Seeded s = [] {
    Seeded out;
    auto server = harness::TestServer::start();
    if (!server) std::abort();
    out.server = std::move(*server);
    out.token = (*out.server->setup_admin("@root", "root-password-1"))["token"];
    out.project = (*out.server->seed_project("Bench", {"@root"}))["id"];
    const char* env = std::getenv("NORVANE_BENCH_PACK_MIB");
    std::size_t mib = env ? std::strtoul(env, nullptr, 10) : 1024;
    json hashes = json::array();
    // Pushed in slices of 64 MiB, each as packs of at most 32 MiB.
    for (std::size_t done = 0, seed = 1; done < mib; done += 64, ++seed) {
      // The seed changes with each slice so that slices do not repeat each other's chunks. With
      // 100 MiB asked for, the slices are 64 and 36 MiB; the shift by 20 turns MiB into bytes.
      std::string slice = noise(std::min<std::size_t>(64, mib - done) << 20, seed);
      std::string pack;
      auto flush = [&] {
        out.server->raw("POST", "/api/projects/" + out.project + "/chunks", pack,
                        {{"X-Norvane-Client", "0.5.1"},
                         {"Authorization", "Bearer " + out.token},
                         {"Content-Type", std::string(kPackMediaType)}});
        pack.clear();
      };
      for (const auto& c : cut_all(slice)) {
        if (pack.size() + c.size > (32u << 20)) flush();
        append_frame(pack, c.hash, std::string_view(slice).substr(c.offset, c.size));
        hashes.push_back(c.hash);
        out.bytes += c.size;
      }
      // Sends what the size check left over, so the next slice starts with an empty pack.
      flush();
    }
    out.fetch_body = json{{"chunks", hashes}}.dump();
    json urls =
        out.server->api("POST", "/api/projects/" + out.project + "/chunks/urls", {{"chunks", {hashes[0]}}}, out.token)
            .json();
    out.chunk_url = urls["urls"][0]["url"];
    return out;
  }();
  return s;
}

void BM_PackFetch(benchmark::State& state) {
  Seeded& s = seeded();
  httplib::Client client(s.server->http_origin());
  client.set_read_timeout(600);
  for (auto _ : state) {
    std::uint64_t got = 0;
    httplib::Request req;
    req.method = "POST";
    req.path = "/api/projects/" + s.project + "/chunks/fetch";
    req.headers = {{"X-Norvane-Client", "0.5.1"}, {"Authorization", "Bearer " + s.token}};
    req.body = s.fetch_body;
    req.set_header("Content-Type", "application/json");
    // Counts the bytes and drops them, so the client never holds the whole pack in memory;
    // returning true keeps the transfer going.
    req.content_receiver = [&](const char*, std::size_t n, std::uint64_t, std::uint64_t) {
      got += n;
      return true;
    };
    auto res = client.send(req);
    // The test is "less than" because framing makes the body larger than the payload counted in
    // bytes.
    if (!res || res->status != 200 || got < s.bytes) state.SkipWithError("the pack fetch failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes));
}
BENCHMARK(BM_PackFetch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PackFetchCurl(benchmark::State& state) {
  Seeded& s = seeded();
  std::string body_file = (s.server->data_dir() / "fetch-body.json").string();
  // The temporary stream is closed at the end of this statement, so the body is fully written
  // before curl opens it.
  std::ofstream(body_file) << s.fetch_body;
  std::string cmd =
      "curl -s -o /dev/null -w '%{size_download}' -X POST -H 'X-Norvane-Client: 0.5.1' "
      "-H 'Authorization: Bearer " +
      s.token + "' -H 'Content-Type: application/json' --data-binary @" + body_file + " " + s.server->http_origin() +
      "/api/projects/" + s.project + "/chunks/fetch";
  for (auto _ : state) {
    // The time includes starting a shell and curl, and a new connection, on each iteration.
    FILE* p = popen(cmd.c_str(), "r");
    unsigned long long got = 0;
    if (!p || std::fscanf(p, "%llu", &got) != 1) state.SkipWithError("curl did not run");
    if (p) pclose(p);
    // Also catches an error reply, which curl reports with its own small size.
    if (got < s.bytes) state.SkipWithError("curl got a short pack");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes));
}
BENCHMARK(BM_PackFetchCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_SignedChunkGet(benchmark::State& state) {
  Seeded& s = seeded();
  // Finds the first slash after the scheme: with http, "://" is at 4 and the search starts at 7,
  // past the scheme's own slashes.
  auto slash = s.chunk_url.find('/', s.chunk_url.find("://") + 3);
  httplib::Client client(s.chunk_url.substr(0, slash));
  std::string target = s.chunk_url.substr(slash);
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    // Sent without the bearer token: the signed URL alone has to be enough.
    auto res = client.Get(target.c_str());
    if (!res || res->status != 200)
      state.SkipWithError("the signed chunk URL failed");
    else
      bytes += res->body.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_SignedChunkGet)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
