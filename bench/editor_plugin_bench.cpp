// The editor plug-in's state cache against the real background service and the test server, on a
// workspace of 10,000 submitted files (NORVANE_EDITOR_BENCH_FILES overrides the number):
// - a cached GetState of every file on the game thread (goal: under 5 ms), beside the floor of looking
//   the same workspace paths up in a map of that size;
// - a forced GetState of every file from an empty cache, which refreshes the workspace and asks the
//   service for the states in batches of 512 (goal: under 1 s), beside the service alone answering the
//   same batches on a bare pipe;
// - how long another user's check-out takes to reach the editor's cached state.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "Core/EditorHost.h"
#include "Misc/FileHelper.h"
#include "NorvaneBootstrap.h"
#include "NorvaneProvider.h"
#include "e2e_testutil.h"
#include "testserver_harness.h"

namespace {

namespace fs = std::filesystem;
using norvane::e2e::User;
using Clock = std::chrono::steady_clock;

std::size_t file_count() {
  const char* n = std::getenv("NORVANE_EDITOR_BENCH_FILES");
  return n ? std::strtoull(n, nullptr, 10) : 10000;
}

void must(const norvane::e2e::Result& r, const std::string& what) {
  if (r.code != 0) throw std::runtime_error(what + " failed: " + r.out + r.err);
}

// A test server, @ann's workspace of many submitted files with her service running, and @bo, who
// checks files out from a workspace of his own.
struct Fixture {
  fs::path dir = testserver::harness::make_temp_dir("norvane-editor-bench-");
  std::unique_ptr<testserver::harness::TestServer> server;
  std::unique_ptr<User> ann, bo;
  fs::path ws = dir / "ann" / "Moon", bo_ws = dir / "bo" / "Moon";
  TArray<FString> files;
  TArray<FString> keys;

  Fixture() {
    auto started = testserver::harness::TestServer::start();
    if (!started) throw std::runtime_error(started.error());
    server = std::move(*started);
    ann = std::make_unique<User>(dir / "ann");
    bo = std::make_unique<User>(dir / "bo");
    const auto as_ann = [&](std::vector<std::string> args, const fs::path& cwd) {
      must(ann->run(args, cwd, {{"NORVANE_PASSWORD", "ann-password-1"}}), args[0]);
    };
    as_ann({"setup", server->http_origin(), server->setup_code(), "--user", "@ann"}, ann->home());
    as_ann({"addproject", "Moon"}, ann->home());
    as_ann({"assignmember", "@ann", "Moon"}, ann->home());
    as_ann({"link", "Moon", ws.string()}, ann->home());
    as_ann({"adduser", "@bo", "bo-password-1"}, ann->home());
    as_ann({"assignmember", "@bo", "Moon"}, ann->home());
    const std::size_t count = file_count();
    for (std::size_t i = 0; i < count; ++i) {
      const std::string key = "Game/Content/Set" + std::to_string(i / 500) + "/Asset" + std::to_string(i) + ".uasset";
      fs::create_directories((ws / key).parent_path());
      std::ofstream(ws / key, std::ios::binary) << "asset " << i << "\n";
      files.Add(FString::FromUtf8((ws / key).string()));
      keys.Add(FString::FromUtf8(key));
    }
    as_ann({"add"}, ws);
    as_ann({"submit", "-m", "Assets"}, ws);
    must(bo->run({"login", "--server", server->http_origin(), "--user", "@bo"}, bo->home(),
                 {{"NORVANE_PASSWORD", "bo-password-1"}}),
         "login");
    must(bo->run({"link", "Moon", bo_ws.string()}, bo->home(), {}), "link");
    ::setenv("NORVANE_CONFIG_DIR", ann->config().c_str(), 1);
    ::setenv("NORVANE_BINARY", NORVANE_BIN, 1);
    EditorHost::BecomeGameThread();
    EditorHost::SetProjectDir(FString::FromUtf8((ws / "Game").string() + "/"));
  }
  ~Fixture() {
    ann.reset();
    bo.reset();
    server.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

Fixture* fixture = nullptr;

bool tick_until(FNorvaneProvider& provider, const std::function<bool()>& done) {
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < until) {
    provider.Tick();
    EditorHost::PumpGameThread();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A provider connected to the service, with the workspace known.
std::unique_ptr<FNorvaneProvider> connected() {
  auto provider = std::make_unique<FNorvaneProvider>();
  provider->Init();
  if (!tick_until(*provider,
                  [&] { return provider->IsAvailable() && !provider->ToWorkspacePath(fixture->files[0]).IsEmpty(); }))
    throw std::runtime_error("the provider did not connect");
  return provider;
}

bool all_up_to_date(const TArray<FSourceControlStateRef>& states) {
  for (const auto& s : states)
    if (!s->IsSourceControlled() || s->IsCheckedOutOther()) return false;
  return true;
}

void BM_CachedGetState(benchmark::State& state) {
  auto provider = connected();
  TArray<FSourceControlStateRef> warm;
  provider->GetState(fixture->files, warm, EStateCacheUsage::ForceUpdate);
  if (!all_up_to_date(warm)) state.SkipWithError("the forced update left files unknown");
  for (auto _ : state) {
    TArray<FSourceControlStateRef> states;
    provider->GetState(fixture->files, states, EStateCacheUsage::Use);
    benchmark::DoNotOptimize(states.GetData());
  }
  state.counters["files"] = fixture->files.Num();
  provider->Close();
}
BENCHMARK(BM_CachedGetState)->Unit(benchmark::kMillisecond);

// The floor: the same workspace paths looked up in a map of that size.
void BM_MapLookupFloor(benchmark::State& state) {
  TMap<FString, int32> map;
  for (int32 i = 0; i < fixture->keys.Num(); ++i) map.Add(fixture->keys[i], i);
  for (auto _ : state) {
    int64 sum = 0;
    for (const FString& key : fixture->keys) sum += *map.Find(key);
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_MapLookupFloor)->Unit(benchmark::kMillisecond);

void BM_ForcedUpdate(benchmark::State& state) {
  for (auto _ : state) {
    auto provider = connected();
    TArray<FSourceControlStateRef> states;
    const auto start = Clock::now();
    provider->GetState(fixture->files, states, EStateCacheUsage::ForceUpdate);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!all_up_to_date(states)) state.SkipWithError("the forced update left files unknown");
    provider->Close();
  }
  state.counters["files"] = fixture->files.Num();
}
BENCHMARK(BM_ForcedUpdate)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The service alone: a refresh and the same batches of 512 paths asked one after another on a bare pipe.
void BM_ServiceStatesFloor(benchmark::State& state) {
  const FNorvaneEnsureResult ensured =
      FNorvaneBootstrap::EnsureDaemon(FString::FromUtf8((fixture->ws / "Game").string()));
  FString token, error, line;
  FFileHelper::LoadFileToString(token, *ensured.TokenPath);
  TUniquePtr<FNorvanePipe> pipe = FNorvanePipe::Open(ensured.Address, error);
  if (!pipe.IsValid()) return state.SkipWithError("no pipe");
  pipe->WriteLine(FString::Printf(TEXT("{\"protocol\":1,\"clientVersion\":\"3\",\"pluginRelease\":3,\"clientKind\":"
                                       "\"unreal\",\"token\":\"%s\"}"),
                                  *token.TrimStartAndEnd()),
                  error);
  pipe->ReadLine(line, error);
  int64 id = 0;
  const auto ask = [&](const FString& request) {
    pipe->WriteLine(request, error);
    while (pipe->ReadLine(line, error))
      if (line.StartsWith(TEXT("{\"id\""))) return;
  };
  for (auto _ : state) {
    const auto start = Clock::now();
    ask(FString::Printf(TEXT("{\"wait\":true,\"op\":\"refresh\",\"id\":%lld}"), ++id));
    for (int32 from = 0; from < fixture->keys.Num(); from += 512) {
      TSharedRef<FJsonObject> params = MakeShared<FJsonObject>();
      TArray<TSharedPtr<FJsonValue>> paths;
      for (int32 i = from; i < std::min(from + 512, fixture->keys.Num()); ++i)
        paths.Add(MakeShared<FJsonValueString>(fixture->keys[i]));
      params->SetArrayField(TEXT("paths"), paths);
      params->SetStringField(TEXT("op"), TEXT("states"));
      params->SetNumberField(TEXT("id"), static_cast<double>(++id));
      ask(FNorvaneDaemonClient::ToJsonLine(params));
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_ServiceStatesFloor)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// From the moment another user's check-out returned to the moment the editor's cached state shows it.
void BM_OtherUsersCheckOut(benchmark::State& state) {
  auto provider = connected();
  TArray<FSourceControlStateRef> states;
  provider->GetState(fixture->files, states, EStateCacheUsage::ForceUpdate);
  int32 next = 0;
  for (auto _ : state) {
    const std::string key = fixture->keys[next].ToUtf8();
    const auto r = fixture->bo->run({"checkout", key}, fixture->bo_ws, {});
    const auto start = Clock::now();
    if (r.code != 0) return state.SkipWithError(("checkout failed: " + r.err).c_str());
    if (!tick_until(*provider, [&] { return states[next]->IsCheckedOutOther(); }))
      return state.SkipWithError("the check-out never arrived");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    ++next;
  }
  provider->Close();
}
BENCHMARK(BM_OtherUsersCheckOut)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fixture = new Fixture();
  benchmark::RunSpecifiedBenchmarks();
  delete fixture;
  benchmark::Shutdown();
  return 0;
}
