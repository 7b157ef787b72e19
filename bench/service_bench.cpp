// The background service at scale, run in this process and spoken to over its real socket with the
// front ends' handshake, over a workspace of 100,000 submitted files on the test server (loopback):
// - the time from a file being written to its `workspaceChanged` event reaching a subscribed front end,
//   median and 95th percentile over 200 edits;
// - a warm `status` command and a warm `tree` request through the service, beside `git status --porcelain`
//   (untracked cache on) over the same tree, taking turns in the same run; the tree's reply line is also
//   read unparsed on a bare connection, the service's share of its time;
// - the CPU time of the idle service over a minute with no requests.
// NORVANE_SERVICE_BENCH_FILES sets the number of files (default 100000), NORVANE_SERVICE_BENCH_IDLE_S
// the idle window in seconds (default 60).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/frontend/frontend.h"
#include "daemon/serve/serve.h"
#include "front/front.h"
#include "platform/console.h"
#include "testserver_harness.h"
#include "version.h"

namespace {

namespace fs = std::filesystem;
using namespace norvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "correct horse battery";

int env_number(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double seconds_of(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return seconds_since(start);
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * double(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

std::string asset_path(int i) {
  return "Content/Area" + std::to_string(i % 40) + "/Set" + std::to_string(i % 1000) + "/Asset" + std::to_string(i) +
         ".uasset";
}

// User and system time of every thread of this process.
double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The test server, a signed-in settings folder, the service running on it in a thread of this process,
// and one workspace whose files were all submitted.
class World {
 public:
  static World& get() {
    static World world;
    return world;
  }

  bool ok = false;
  std::string error;
  int files = 0;
  fs::path dir, settings, root, git_dir;
  std::optional<daemon::frontend::Connection> requests, subscriber;
  std::optional<daemon::frontend::EventQueue> events;
  double submit_seconds = 0;

  // One `command` request; its envelope's exit code, or -1 when no reply came.
  int command(std::vector<std::string> argv, const fs::path& cwd, json::Value* envelope = nullptr) {
    json::Value::Array args(argv.begin(), argv.end());
    json::Value::Object request{{"op", "command"},
                                {"argv", std::move(args)},
                                {"cwd", cwd.string()},
                                {"env", json::Value::Object{{"NORVANE_PASSWORD", kPassword}}}};
    auto reply = requests->request(json::Value(std::move(request)));
    if (!reply) return -1;
    const json::Value* data = reply->find("data");
    const json::Value* code = data != nullptr ? data->find("code") : nullptr;
    if (code == nullptr || code->if_u64() == nullptr) return -1;
    if (envelope != nullptr) *envelope = *data;
    return static_cast<int>(*code->if_u64());
  }

  bool tree() {
    auto reply = requests->request(json::Value(json::Value::Object{{"op", "tree"}, {"workspace", root.string()}}));
    if (!reply || reply->find("ok") == nullptr || reply->find("ok")->if_bool() == nullptr ||
        !*reply->find("ok")->if_bool())
      return false;
    const json::Value* data = reply->find("data");
    const json::Value* listed = data != nullptr ? data->find("files") : nullptr;
    return listed != nullptr && listed->if_array() != nullptr && listed->if_array()->size() == std::size_t(files);
  }

  // A `tree` request on a bare connection of its own, its reply line read whole into the reader's
  // buffer and left unparsed: the service's share of a tree answer. The line's size in bytes, or nothing when no reply
  // came.
  std::optional<std::size_t> bare_tree() {
    if (!bare) {
      auto paths = daemon::paths::service_paths(settings);
      if (!paths) return std::nullopt;
      auto fd = daemon::client::open_pipe(daemon::paths::read_address(*paths));
      auto token = daemon::frontend::read_token_file(paths->frontend_token_file);
      if (!fd || !token) return std::nullopt;
      auto halves = daemon::client::split(std::move(*fd));
      if (!halves) return std::nullopt;
      bare.emplace(std::move(*halves));
      const json::Value hello(json::Value::Object{{"protocol", 2},
                                                  {"clientVersion", std::string(protocol::version::kCurrentText)},
                                                  {"clientKind", "cli"},
                                                  {"token", *token}});
      std::string welcome;
      if (bare->second.write_all(json::to_json(hello) + "\n") ||
          bare->first.read_line(welcome) != daemon::client::LineReader::Status::line)
        return std::nullopt;
      bare->first.set_cap(daemon::client::kLineCap);
    }
    const json::Value request(json::Value::Object{{"id", ++bare_id}, {"op", "tree"}, {"workspace", root.string()}});
    std::string_view reply;
    if (bare->second.write_all(json::to_json(request) + "\n") ||
        bare->first.read_line_view(reply) != daemon::client::LineReader::Status::line)
      return std::nullopt;
    return reply.size();
  }

  int git(const std::string& args) const {
    return std::system(
        ("git --git-dir='" + git_dir.string() + "' --work-tree='" + root.string() + "' " + args).c_str());
  }

  ~World() {
    if (requests) (void)requests->request(json::Value(json::Value::Object{{"op", "restart"}}));
    if (service.joinable()) service.join();
    // Removing 100,000 files can take minutes on a disk that discards on delete; it goes on after the run.
    if (!dir.empty()) (void)std::system(("rm -rf '" + dir.string() + "' &").c_str());
  }

 private:
  World() {
    platform::ignore_broken_pipe();
    files = env_number("NORVANE_SERVICE_BENCH_FILES", 100000);
    auto started = testserver::harness::TestServer::start();
    if (!started) {
      error = started.error();
      return;
    }
    server = std::move(*started);
    dir = testserver::harness::make_temp_dir("norvane-service-bench-");
    settings = dir / "settings";
    root = dir / "Game";
    git_dir = dir / "git";
    fs::create_directories(settings);
    daemon::serve::ServeConfig config;
    config.idle_exit = std::chrono::hours(24);
    service = std::thread([this, config] { daemon::serve::serve(settings, slot, config, front::load_serve_context); });
    for (int attempt = 0; attempt < 200 && !requests; ++attempt) {
      auto connection = daemon::frontend::connect_or_start(settings, std::nullopt, "cli");
      if (connection)
        requests.emplace(std::move(*connection));
      else
        std::this_thread::sleep_for(25ms);
    }
    if (!requests) {
      error = "the service did not answer";
      return;
    }
    if (command({"setup", server->http_origin(), server->setup_code(), "--user", "boss"}, settings) != 0) {
      error = "setup failed";
      return;
    }
    if (!server->seed_project("Game", {"@boss"})) {
      error = "seeding the project failed";
      return;
    }
    if (command({"link", "Game", root.string()}, settings) != 0) {
      error = "link failed";
      return;
    }
    write_tree();
    const auto start = Clock::now();
    json::Value answer;
    if (command({"add"}, root, &answer) != 0 || command({"submit", "-m", "tree"}, root, &answer) != 0) {
      error = "submitting the tree failed: " + json::to_json(answer);
      return;
    }
    submit_seconds = seconds_since(start);
    // The repository lives beside the tree, which holds no file of it.
    if (git("init -q") != 0 || git("config core.untrackedCache true") != 0 || git("config gc.auto 0") != 0 ||
        git("update-index --untracked-cache >/dev/null") != 0 || git("add -A") != 0 ||
        git("-c user.name=b -c user.email=b@b commit -qm tree") != 0 || git("status --porcelain >/dev/null") != 0) {
      error = "git failed";
      return;
    }
    auto connection = daemon::frontend::connect_or_start(settings, std::nullopt, "cli");
    if (!connection) {
      error = connection.error();
      return;
    }
    subscriber.emplace(std::move(*connection));
    events = subscriber->take_events();
    json::Value::Array watched{json::Value(root.string())};
    auto subscribed =
        subscriber->request(json::Value(json::Value::Object{{"op", "subscribe"}, {"workspaces", std::move(watched)}}));
    if (!subscribed) {
      error = subscribed.error();
      return;
    }
    ok = true;
  }

  void write_tree() {
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
    for (int i = 0; i < files; ++i) {
      const fs::path file = root / asset_path(i);
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << "asset " << i;
      fs::last_write_time(file, old);
    }
  }

  std::unique_ptr<testserver::harness::TestServer> server;
  std::optional<std::pair<daemon::client::LineReader, daemon::client::Writer>> bare;
  std::int64_t bare_id = 0;
  daemon::serve::LockSlot slot;
  std::thread service;
};

World* world_or_skip(benchmark::State& state) {
  World& world = World::get();
  if (!world.ok) {
    state.SkipWithError(world.error.c_str());
    return nullptr;
  }
  return &world;
}

// The median time of each measured step over `rounds` rounds, the steps taking turns within a round so
// that a change of the machine's load reaches all of them alike.
std::vector<double> medians_taking_turns(int rounds, const std::vector<std::function<void()>>& steps) {
  std::vector<std::vector<double>> times(steps.size());
  for (int round = 0; round < rounds; ++round)
    for (std::size_t i = 0; i < steps.size(); ++i) times[i].push_back(seconds_of(steps[i]));
  std::vector<double> medians;
  for (auto& t : times) medians.push_back(percentile(t, 0.5));
  return medians;
}

void BM_WarmStatusAndTreeBesideGitStatus(benchmark::State& state) {
  World* world = world_or_skip(state);
  if (world == nullptr) return;
  bool failed = false;
  auto status = [&] { failed |= world->command({"status"}, world->root) != 0; };
  auto tree = [&] { failed |= !world->tree(); };
  std::size_t tree_bytes = 0;
  auto bare_tree = [&] {
    auto bytes = world->bare_tree();
    failed |= !bytes;
    tree_bytes = bytes.value_or(0);
  };
  auto git = [&] { failed |= world->git("status --porcelain >/dev/null") != 0; };
  status();  // warm: the workspace is open and refreshed, the hash cache filled
  tree();
  git();
  bare_tree();
  double status_s = 0, tree_s = 0, bare_tree_s = 0, git_s = 0;
  for (auto _ : state) {
    const auto medians = medians_taking_turns(7, {git, status, bare_tree, tree});
    git_s = medians[0], status_s = medians[1], bare_tree_s = medians[2], tree_s = medians[3];
  }
  if (failed) state.SkipWithError("a request failed");
  state.counters["files"] = world->files;
  state.counters["submit_s"] = world->submit_seconds;
  state.counters["git_status_ms"] = git_s * 1e3;
  state.counters["status_ms"] = status_s * 1e3;
  state.counters["tree_ms"] = tree_s * 1e3;
  state.counters["status_ratio"] = status_s / git_s;
  state.counters["tree_ratio"] = tree_s / git_s;
  state.counters["tree_unparsed_ms"] = bare_tree_s * 1e3;
  state.counters["tree_MB"] = double(tree_bytes) / 1e6;
}
BENCHMARK(BM_WarmStatusAndTreeBesideGitStatus)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Whether an event is the `workspaceChanged` that names the path (or names no paths at all).
bool announces(const json::Value& event, const std::string& path) {
  const json::Value* kind = event.find("event");
  if (kind == nullptr || kind->if_string() == nullptr || *kind->if_string() != "workspaceChanged") return false;
  const json::Value* paths = event.find("paths");
  if (paths == nullptr || paths->if_array() == nullptr) return true;
  for (const json::Value& p : *paths->if_array())
    if (p.if_string() != nullptr && *p.if_string() == path) return true;
  return false;
}

void BM_EditToWorkspaceChanged(benchmark::State& state) {
  World* world = world_or_skip(state);
  if (world == nullptr) return;
  constexpr int kEdits = 200;
  // A tree answer opens the workspace when nothing has yet and waits for its first refresh (a cold one
  // hashes every file); then the events of it pass.
  if (!world->tree()) {
    state.SkipWithError("the tree request failed");
    return;
  }
  while (world->events->pop_for(500ms)) {}
  std::vector<double> latencies;
  int missed = 0;
  for (auto _ : state) {
    for (int edit = 0; edit < kEdits; ++edit) {
      const std::string path = asset_path(int((std::int64_t(edit) * world->files) / kEdits));
      { std::ofstream(world->root / path, std::ios::binary | std::ios::trunc) << "edit " << edit; }
      const auto written = Clock::now();
      bool seen = false;
      while (!seen && Clock::now() - written < 10s) {
        auto event = world->events->pop_for(10s);
        if (!event) break;
        seen = announces(*event, path);
      }
      if (seen)
        latencies.push_back(seconds_since(written));
      else
        ++missed;
    }
  }
  if (latencies.empty()) {
    state.SkipWithError("no workspaceChanged event came");
    return;
  }
  state.counters["edits"] = double(latencies.size());
  state.counters["missed"] = missed;
  state.counters["median_ms"] = percentile(latencies, 0.5) * 1e3;
  state.counters["p95_ms"] = percentile(latencies, 0.95) * 1e3;
  state.counters["max_ms"] = percentile(latencies, 1.0) * 1e3;
}
BENCHMARK(BM_EditToWorkspaceChanged)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IdleServiceCpu(benchmark::State& state) {
  World* world = world_or_skip(state);
  if (world == nullptr) return;
  const int idle_s = env_number("NORVANE_SERVICE_BENCH_IDLE_S", 60);
  // Let the last edit's rechecks settle first.
  std::this_thread::sleep_for(5s);
  double before = 0, after = 0;
  for (auto _ : state) {
    before = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(idle_s));
    after = process_cpu_seconds();
  }
  state.counters["idle_s"] = idle_s;
  state.counters["cpu_s"] = after - before;
  state.counters["cpu_s_per_min"] = (after - before) * 60.0 / idle_s;
}
BENCHMARK(BM_IdleServiceCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
