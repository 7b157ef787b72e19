// The workspace operations on one folder of many small files (1 to 4 KiB) against the test server on
// loopback: a pull into an empty workspace, then a check-out of the whole folder, each run as a command
// runs it (state lock, server view, refresh, downloads, state database). Reports files per second of
// each and the HTTP requests each made, by route, from the test server's request counters: they grow
// with batches, not with files. NORVANE_OPS_BENCH_FILES sets the count (default 2000, a few seconds;
// the figure the pull and check-out are judged by is 10000).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "api.h"
#include "content.h"
#include "local_db/workspace_state.h"
#include "ops/checkout.h"
#include "ops/pull.h"
#include "store/client.h"
#include "store/registry.h"
#include "store/store.h"
#include "testserver_harness.h"
#include "timing.h"
#include "workspace/server_view.h"

namespace {

using namespace norvane;
using bench::seconds_of;
using nlohmann::json;
namespace fs = std::filesystem;
namespace content = protocol::content;

constexpr const char* kFolder = "Props";
constexpr std::size_t kPerSubfolder = 500;
constexpr std::size_t kPackBytes = 24u << 20;

std::size_t file_count() {
  const char* n = std::getenv("NORVANE_OPS_BENCH_FILES");
  return n ? std::strtoull(n, nullptr, 10) : 2000;
}

// Sizes from 1 to 4 KiB, each file's bytes its own.
content::Bytes bytes_of(std::size_t index) {
  std::mt19937_64 gen(index + 1);
  content::Bytes bytes(1024 + gen() % 3073);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
  return bytes;
}

std::string path_of(std::size_t index) {
  return std::string(kFolder) + "/set" + std::to_string(index / kPerSubfolder) + "/f" + std::to_string(index) + ".bin";
}

// Requests per "METHOD route" since the record was last cleared, and their sum.
struct Requests {
  std::map<std::string, std::uint64_t> routes;
  std::uint64_t total = 0;
};

struct Fixture {
  std::unique_ptr<testserver::harness::TestServer> server;
  fs::path dir = testserver::harness::make_temp_dir("norvane-ops-bench-");
  std::shared_ptr<store::Store> st;
  std::string token, project;
  std::vector<std::string> paths;
  int workspaces = 0;
  std::shared_ptr<local_db::WorkspaceState> pulled;  // brought up to date by a pull; the check-out starts there

  Fixture() {
    auto started = testserver::harness::TestServer::start();
    if (!started) throw std::runtime_error(started.error());
    server = std::move(*started);
    st = *store::Store::open(dir / "cfg");
    auto admin = server->setup_admin("@bench", "bench password 1", st->device_id());
    if (!admin) throw std::runtime_error(admin.error());
    token = (*admin)["token"].get<std::string>();
    st->store_session(server->http_origin(), "@bench", token);
    auto seeded = server->seed_project("bench", {"@bench"});
    if (!seeded) throw std::runtime_error(seeded.error());
    project = (*seeded)["id"].get<std::string>();
    commit_files(file_count());
  }
  ~Fixture() {
    pulled.reset();
    fs::remove_all(dir);
  }

  // Uploads the files' chunks in packs, registers their contents and commits them as one revision.
  void commit_files(std::size_t count) {
    auto sc = st->client_for(server->http_origin());
    if (!sc) throw std::runtime_error(sc.error().text());
    // Room for a whole pack at once: each frame written reserves only what it needs.
    content::Bytes pack;
    pack.reserve(kPackBytes);
    auto send = [&] {
      if (pack.empty()) return;
      auto r = async::block_on(
          api::upload_pack(*sc, token, project, std::string(pack.begin(), pack.end()), std::chrono::seconds(120)));
      if (!r) throw std::runtime_error(r.error().text());
      pack.clear();
    };
    protocol::ContentsRequest contents;
    std::vector<std::size_t> sizes;
    // Each file is one chunk: far below the smallest cut.
    static_assert(4096 < content::kMinChunk);
    for (std::size_t i = 0; i < count; ++i) {
      const content::Bytes bytes = bytes_of(i);
      const std::string hash = content::hash_hex(bytes);
      if (pack.size() + content::kFrameHeaderSize + bytes.size() > kPackBytes) send();
      content::write_frame(pack, hash, bytes);
      protocol::ChunksRequest<protocol::HashSizeRequest> refs;
      refs.chunks.push_back({hash, bytes.size()});
      contents.contents.push_back(std::move(refs));
      sizes.push_back(bytes.size());
      paths.push_back(path_of(i));
    }
    send();
    json changes = json::array();
    for (std::size_t start = 0; start < count; start += 1000) {
      protocol::ContentsRequest part;
      part.contents.assign(contents.contents.begin() + static_cast<std::ptrdiff_t>(start),
                           contents.contents.begin() + static_cast<std::ptrdiff_t>(std::min(count, start + 1000)));
      auto r = async::block_on(api::register_contents(*sc, token, project, part));
      if (!r || r->contents.size() != part.contents.size()) throw std::runtime_error("registration failed");
      for (std::size_t k = 0; k < part.contents.size(); ++k) {
        changes.push_back(
            {{"op", "add"}, {"path", paths[start + k]}, {"hash", r->contents[k].id}, {"size", sizes[start + k]}});
      }
    }
    const std::string base = "/api/projects/" + project;
    auto opened = server->api("POST", base + "/submits", {{"description", "bench"}}, token);
    const std::string submit = opened.json().value("submit", "");
    for (std::size_t i = 0; i < changes.size(); i += 10000) {
      json batch(changes.begin() + static_cast<std::ptrdiff_t>(i),
                 changes.begin() + static_cast<std::ptrdiff_t>(std::min(changes.size(), i + 10000)));
      server->api("POST", base + "/submits/" + submit + "/changes", {{"changes", batch}}, token);
    }
    server->api("POST", base + "/submits/" + submit + "/check", nullptr, token);
    auto committed = server->api("POST", base + "/submits/" + submit + "/commit", nullptr, token);
    if (committed.status != 200) throw std::runtime_error("commit failed: " + committed.body);
  }

  // A new, empty workspace of the project with the server-state cache a command uses.
  std::shared_ptr<local_db::WorkspaceState> open_workspace() {
    const std::string id = fmt::format("{:016x}", ++workspaces);
    const fs::path root = dir / ("ws" + std::to_string(workspaces));
    fs::create_directories(root);
    store::WorkspaceEntry entry{id, root.string(), server->http_origin(), project, "bench", "@bench"};
    auto ws = local_db::open_workspace(st, entry, workspace::cached_server_side(st, entry));
    if (!ws) throw std::runtime_error(ws.error().text());
    return *ws;
  }

  void clear_requests() const { server->control("DELETE", "/_control/requests"); }
  Requests requests() const {
    Requests out;
    const json counts = server->control("GET", "/_control/counters").json();
    for (const auto& [route, n] : counts["routes"].items()) {
      out.routes[route] = n.get<std::uint64_t>();
      out.total += n.get<std::uint64_t>();
    }
    return out;
  }
  // Gives the check-out's locks back, so the next round starts with none.
  void release_all() const { server->api("POST", "/api/projects/" + project + "/release", {{"paths", paths}}, token); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Files per second of one run of the operation, its requests, and their routes as the label.
void report(benchmark::State& state, double seconds, const Requests& requests) {
  const double files = static_cast<double>(fixture().paths.size());
  state.counters["files"] = files;
  state.counters["files_per_s"] = files / seconds;
  state.counters["requests"] = static_cast<double>(requests.total);
  std::vector<std::string> routes;
  for (const auto& [name, n] : requests.routes) {
    std::string route = name;
    const std::string project_routes = "/api/projects/{project}/";
    if (auto at = route.find(project_routes); at != std::string::npos) route.erase(at, project_routes.size());
    routes.push_back(fmt::format("{} {}", n, route));
  }
  state.SetLabel(fmt::format("{}", fmt::join(routes, ", ")));
}

std::string pull_whole(local_db::WorkspaceState& ws) {
  auto pulled = async::block_on(ops::pull::pull(ws, {}, false));
  if (!pulled) return pulled.error().text();
  if (pulled->pulled.size() != fixture().paths.size()) return "the pull missed files";
  return {};
}

void BM_Pull(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto ws = f.open_workspace();
    f.clear_requests();
    std::string error;
    const double s = seconds_of([&] { error = pull_whole(*ws); });
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(s);
    report(state, s, f.requests());
    f.pulled = std::move(ws);
  }
}
BENCHMARK(BM_Pull)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Checkout(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    if (!f.pulled) {
      auto ws = f.open_workspace();
      if (auto error = pull_whole(*ws); !error.empty()) {
        state.SkipWithError(error.c_str());
        return;
      }
      f.pulled = std::move(ws);
    }
    f.clear_requests();
    std::string error;
    const double s = seconds_of([&] {
      auto out = async::block_on(ops::checkout::checkout(*f.pulled, {kFolder}));
      if (!out) {
        error = out.error().text();
      } else if (!*out || (*out)->paths.size() != f.paths.size()) {
        error = "the check-out missed files";
      }
    });
    const Requests requests = f.requests();
    f.release_all();
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(s);
    report(state, s, requests);
  }
}
BENCHMARK(BM_Checkout)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
