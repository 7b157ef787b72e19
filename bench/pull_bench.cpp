// Pulling 1 GiB of new content from the test server on loopback, by packs and by signed URLs, and 4000
// small files by packs, beside `curl` fetching the same chunks from the same server in the same run (the
// same packs, 4 at once, or the same signed URLs, 16 at once). Reports MB/s of both, their ratio, and the
// pull's peak RSS. curl throws the bytes away; the pull writes them and makes every file durable. A
// second curl writes the same answers into files of the benchmark's folder, with its MB/s and ratio.
// The disk's own limit is measured beside them: the same files written whole from memory straight to
// the disk and flushed, 4 at once, as `disk_MB_per_s` and the pull's share of it; and the least the
// pull's own way of making many files durable needs: the same files made through the page cache in
// folders of 100 and renamed into place, 4 at once, then one flush of the file system, as
// `files_floor_MB_per_s`.
#include "api.h"
#include "content.h"
#include "session.h"
#include "store/client.h"
#include "svnserve.h"
#include "testserver_harness.h"
#include "timing.h"
#include "transfer/download.h"
#include "transfer/pull.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

using namespace norvane;
using bench::seconds_of;
namespace fs = std::filesystem;
namespace content = protocol::content;

constexpr std::size_t kFiles = 8;
constexpr std::size_t kFileSize = 128u << 20;  // 8 x 128 MiB = 1 GiB
// Many small files, each one chunk, spread over folders of 100.
constexpr std::size_t kSmallFiles = 4000;
constexpr std::size_t kSmallSize = 32u << 10;  // 4000 x 32 KiB = 125 MiB

// What one pull is asked for, and every chunk of it in order.
struct FileSet {
  std::vector<transfer::PullFile> files;
  std::vector<transfer::ChunkRef> chunks;
  std::uint64_t bytes = 0;
};

struct Fixture {
  std::unique_ptr<testserver::harness::TestServer> server;
  fs::path dir = testserver::harness::make_temp_dir("norvane-bench-");
  std::shared_ptr<store::Store> st;
  std::optional<transfer::ProjectSession> session;
  FileSet large;
  FileSet small;

  Fixture() {
    server = std::move(*testserver::harness::TestServer::start());
    st = *store::Store::open(dir / "cfg");
    auto admin = server->setup_admin("@bench", "bench password 1");
    if (!admin) throw std::runtime_error(admin.error());
    auto project = server->seed_project("bench", {"@bench"});
    if (!project) throw std::runtime_error(project.error());
    auto sc = st->client_for(server->http_origin());
    if (!sc) throw std::runtime_error(sc.error().text());
    session = transfer::ProjectSession{*sc, (*admin)["token"].get<std::string>(), (*project)["id"].get<std::string>(),
                                       nullptr, std::nullopt};
    std::vector<std::string> large_names, small_names;
    for (std::size_t i = 0; i < kFiles; ++i) large_names.push_back("f" + std::to_string(i));
    for (std::size_t i = 0; i < kSmallFiles; ++i)
      small_names.push_back("d" + std::to_string(i / 100) + "/s" + std::to_string(i));
    put_files(large, large_names, kFileSize, 1);
    put_files(small, small_names, kSmallSize, 1000);
  }
  ~Fixture() { fs::remove_all(dir); }

  // Random bytes that do not repeat, uploaded in packs and registered as one content per file.
  void put_files(FileSet& set, const std::vector<std::string>& names, std::size_t size, std::uint64_t seed) {
    protocol::ContentsRequest body;
    content::Bytes pack;
    auto send = [&] {
      if (pack.empty()) return;
      auto r = async::block_on(api::upload_pack(session->server, session->token, session->project,
                                                std::string(pack.begin(), pack.end()), std::chrono::seconds(120)));
      if (!r) throw std::runtime_error(r.error().text());
      pack.clear();
    };
    content::Bytes bytes(size);
    for (std::size_t index = 0; index < names.size(); ++index) {
      std::mt19937_64 gen(seed + index);
      for (std::size_t i = 0; i < bytes.size(); i += 8) {
        std::uint64_t v = gen();
        std::memcpy(bytes.data() + i, &v, 8);
      }
      auto reader = content::ChunkReader::over_memory(bytes);
      protocol::ChunksRequest<protocol::HashSizeRequest> refs;
      for (;;) {
        auto next = reader.next();
        if (!next || !*next) break;
        auto& c = **next;
        if (pack.size() + c.bytes.size() > 24u << 20) send();
        content::write_frame(pack, c.hash, c.bytes);
        refs.chunks.push_back({c.hash, c.bytes.size()});
        set.chunks.push_back({c.hash, c.bytes.size()});
      }
      body.contents.push_back(std::move(refs));
    }
    send();
    for (std::size_t start = 0; start < body.contents.size(); start += 1000) {
      protocol::ContentsRequest part;
      part.contents.assign(
          body.contents.begin() + static_cast<std::ptrdiff_t>(start),
          body.contents.begin() + static_cast<std::ptrdiff_t>(std::min(body.contents.size(), start + 1000)));
      auto r = async::block_on(api::register_contents(session->server, session->token, session->project, part));
      if (!r || r->contents.size() != part.contents.size()) throw std::runtime_error("registration failed");
      for (std::size_t k = 0; k < part.contents.size(); ++k) {
        const auto& name = names[start + k];
        set.files.push_back({name, r->contents[k].id, name, size});
      }
    }
    set.bytes = names.size() * size;
  }

  void set_direct(bool direct) const {
    server->control("POST", "/_control/files/projects/" + session->project, {{"direct", direct}});
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The process's peak resident size, in bytes, since the last reset.
std::uint64_t peak_rss() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  return 0;
}

// From here on the peak is the current size: the pull's peak is measured apart from the fixture's.
void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Where curl puts answer `i`: nowhere, or a file of its own in `into`.
std::string curl_output(const std::optional<fs::path>& into, std::size_t i) {
  return into ? (*into / ("a" + std::to_string(i))).string() : "/dev/null";
}

// Where and as whom curl asks for packs.
struct PackPlace {
  std::string origin, project, token;
};

// curl fetching the same packs the pull asks for: one POST per fetch batch, 4 at once.
bool curl_packs(const PackPlace& place, const FileSet& set, const fs::path& work, const std::optional<fs::path>& into) {
  const auto batches = transfer::group_chunks(set.chunks, transfer::kFetchBatchBytes);
  std::ofstream config(work / "packs.cfg");
  const std::string url = place.origin + "/api/projects/" + place.project + "/chunks/fetch";
  for (std::size_t i = 0; i < batches.size(); ++i) {
    std::string body = "{\"chunks\":[";
    for (std::size_t k = 0; k < batches[i].size(); ++k) body += (k ? ",\"" : "\"") + batches[i][k].hash + "\"";
    body += "]}";
    std::ofstream(work / ("b" + std::to_string(i) + ".json")) << body;
    if (i) config << "next\n";
    config << "url = \"" << url << "\"\noutput = \"" << curl_output(into, i) << "\"\nrequest = \"POST\"\n"
           << "header = \"Content-Type: application/json\"\nheader = \"X-Norvane-Client: 0.5.1\"\n"
           << "header = \"Authorization: Bearer " << place.token << "\"\n"
           << "data-binary = \"@" << (work / ("b" + std::to_string(i) + ".json")).string() << "\"\n";
  }
  config.close();
  return std::system(
             ("curl -sf --no-progress-meter --parallel --parallel-max 4 -K '" + (work / "packs.cfg").string() + "'")
                 .c_str()) == 0;
}

// curl fetching the same signed storage URLs the pull is given, 16 at once.
bool curl_urls(const Fixture& f, const FileSet& set, const fs::path& work, const std::optional<fs::path>& into) {
  std::ofstream config(work / "urls.cfg");
  std::size_t i = 0;
  for (const auto& group : transfer::group_chunks(set.chunks, transfer::kUrlGroupBytes)) {
    protocol::ChunksRequest<std::string> body;
    for (const auto& c : group) body.chunks.push_back(c.hash);
    auto urls = async::block_on(api::chunk_urls(f.session->server, f.session->token, f.session->project, body));
    if (!urls) return false;
    for (const auto& u : urls->urls)
      config << "url = \"" << u.url << "\"\noutput = \"" << curl_output(into, i++) << "\"\n";
  }
  config.close();
  return std::system(
             ("curl -sf --no-progress-meter --parallel --parallel-max 16 -K '" + (work / "urls.cfg").string() + "'")
                 .c_str()) == 0;
}

// The least any pull of the set must do to the disk: each file written whole from memory already in use,
// straight to the disk, and flushed, 4 files at once. False when the disk refuses.
bool write_to_disk(const FileSet& set, const fs::path& into) {
  constexpr std::size_t kPiece = 2u << 20;
  void* raw = nullptr;
  if (posix_memalign(&raw, 4096, kPiece) != 0) return false;
  std::unique_ptr<void, decltype(&free)> piece(raw, &free);
  std::memset(raw, 7, kPiece);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> good{true};
  auto writer = [&] {
    for (std::size_t i; (i = next++) < set.files.size();) {
      const fs::path path = into / ("w" + std::to_string(i));
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_DIRECT | O_CLOEXEC, 0644);
      if (fd < 0) {
        good = false;
        return;
      }
      for (std::uint64_t at = 0; at < set.files[i].size; at += kPiece) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, set.files[i].size - at));
        if (::pwrite(fd, raw, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) good = false;
      }
      if (::fsync(fd) != 0) good = false;
      ::close(fd);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(writer);
  for (auto& t : threads) t.join();
  return good;
}

// The least a pull that makes its files durable together must do: each file made in a folder of 100
// beside its name, written whole through the page cache from memory already in use and renamed into
// place, 4 files at once; then one flush of the file system. False when the disk refuses.
bool place_on_disk(const std::vector<std::uint64_t>& sizes, const fs::path& into) {
  std::uint64_t largest = 0;
  for (const auto size : sizes) largest = std::max(largest, size);
  const std::vector<std::uint8_t> bytes(static_cast<std::size_t>(largest), 7);
  for (std::size_t i = 0; i < sizes.size(); i += 100) fs::create_directories(into / ("d" + std::to_string(i / 100)));
  std::atomic<std::size_t> next{0};
  std::atomic<bool> good{true};
  auto writer = [&] {
    for (std::size_t i; (i = next++) < sizes.size();) {
      const fs::path folder = into / ("d" + std::to_string(i / 100));
      const fs::path part = folder / (".p" + std::to_string(i)), path = folder / ("p" + std::to_string(i));
      const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) {
        good = false;
        return;
      }
      const auto n = static_cast<std::size_t>(sizes[i]);
      if (::pwrite(fd, bytes.data(), n, 0) != static_cast<ssize_t>(n)) good = false;
      ::close(fd);
      if (::rename(part.c_str(), path.c_str()) != 0) good = false;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(writer);
  for (auto& t : threads) t.join();
  const int root = ::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0 || ::syncfs(root) != 0) good = false;
  if (root >= 0) ::close(root);
  return good;
}

std::vector<std::uint64_t> sizes_of(const FileSet& set) {
  std::vector<std::uint64_t> sizes;
  for (const auto& f : set.files) sizes.push_back(f.size);
  return sizes;
}

// Pulls the set into a fresh folder beside curl fetching the same chunks the same way.
void pull_beside_curl(benchmark::State& state, const FileSet& set, bool direct, const std::string& name) {
  auto& f = fixture();
  f.set_direct(direct);
  const fs::path work = f.dir / name;
  const double bytes = static_cast<double>(set.bytes);
  double pull_s = 0, curl_s = 0, curl_file_s = 0, disk_s = 0, floor_s = 0;
  std::uint64_t rss = 0;
  auto curl = [&](const std::optional<fs::path>& into) {
    const PackPlace place{f.server->http_origin(), f.session->project, f.session->token};
    if (!(direct ? curl_urls(f, set, work, into) : curl_packs(place, set, work, into)))
      state.SkipWithError("curl failed");
  };
  for (auto _ : state) {
    fs::remove_all(work);
    fs::create_directories(work / "root");
    curl_s += seconds_of([&] { curl(std::nullopt); });
    const fs::path curl_files = work / "curl";
    fs::create_directories(curl_files);
    curl_file_s += seconds_of([&] { curl(curl_files); });
    fs::remove_all(curl_files);
    const fs::path disk_files = work / "disk";
    fs::create_directories(disk_files);
    disk_s += seconds_of([&] {
      if (!write_to_disk(set, disk_files)) state.SkipWithError("the disk refused direct writes");
    });
    fs::remove_all(disk_files);
    const fs::path floor_files = work / "floor";
    floor_s += seconds_of([&] {
      if (!place_on_disk(sizes_of(set), floor_files)) state.SkipWithError("the disk refused the files");
    });
    fs::remove_all(floor_files);
    // Free memory the allocator kept from the fixture and earlier runs is given back first: the peak is
    // the pull's own.
    malloc_trim(0);
    reset_peak_rss();
    pull_s += seconds_of([&] {
      auto out = async::block_on(transfer::pull(work / "root", set.files, *f.session, transfer::CancelToken{}));
      for (const auto& o : out)
        if (!o.outcome) state.SkipWithError(o.outcome.error().text().c_str());
    });
    rss = std::max(rss, peak_rss());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["pull_MB_per_s"] = bytes * n / pull_s / 1e6;
  state.counters["curl_MB_per_s"] = bytes * n / curl_s / 1e6;
  state.counters["ratio"] = curl_s / pull_s;
  state.counters["curl_file_MB_per_s"] = bytes * n / curl_file_s / 1e6;
  state.counters["ratio_file"] = curl_file_s / pull_s;
  state.counters["disk_MB_per_s"] = bytes * n / disk_s / 1e6;
  state.counters["ratio_disk"] = disk_s / pull_s;
  state.counters["files_floor_MB_per_s"] = bytes * n / floor_s / 1e6;
  state.counters["ratio_files_floor"] = floor_s / pull_s;
  state.counters["peak_rss_MB"] = static_cast<double>(rss) / 1e6;
}

void BM_Pull1GiB(benchmark::State& state) {
  const bool direct = state.range(0) != 0;
  pull_beside_curl(state, fixture().large, direct, direct ? "urls" : "packs");
}
BENCHMARK(BM_Pull1GiB)->ArgName("signed_urls")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

void BM_PullSmallFiles(benchmark::State& state) {
  pull_beside_curl(state, fixture().small, false, "small");
}
BENCHMARK(BM_PullSmallFiles)->Iterations(1)->Unit(benchmark::kSecond);

// ---- through the program ----

constexpr const char* kPassword = "ann-password-1";

std::size_t env_count(const char* name, std::size_t fallback) {
  const char* n = std::getenv(name);
  return n ? std::strtoull(n, nullptr, 10) : fallback;
}

// The `norvane` the benchmark runs: the built one, or the one NORVANE_PULL_BENCH_BIN names (another
// build, to compare).
std::string norvane_program() {
  const char* other = std::getenv("NORVANE_PULL_BENCH_BIN");
  return other ? other : NORVANE_BIN;
}

// Runs `norvane` (or PROGRAM) with ARGS in CWD with ENV, its output thrown away; answers whether it
// succeeded.
bool norvane_in(const fs::path& cwd, const std::vector<std::string>& env, std::vector<std::string> args,
                const std::string& program = norvane_program()) {
  args.insert(args.begin(), program);
  std::vector<char*> argv, vars;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (const auto& v : env) vars.push_back(const_cast<char*>(v.c_str()));
  vars.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    ::execve(argv[0], argv.data(), vars.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The peak resident size of the background service of the settings folder: the process that holds the
// service's lock file, as /proc/locks names it.
std::optional<double> service_peak(const fs::path& config) {
  struct stat lock {};
  if (::stat((config / "daemon" / "daemon.lock").c_str(), &lock) != 0) return std::nullopt;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, file;
    fields >> number >> kind >> mode >> access >> pid >> file;
    if (pid == "->") fields >> kind >> mode >> access >> pid >> file;  // a waiter's line
    if (file.substr(file.rfind(':') + 1) != std::to_string(lock.st_ino)) continue;
    std::ifstream status("/proc/" + pid + "/status");
    for (std::string s; std::getline(status, s);)
      if (s.starts_with("VmHWM:")) return std::strtod(s.c_str() + 6, nullptr) * 1024;
  }
  return std::nullopt;
}

// A test server and a user of the real program with a project of COUNT submitted files (PER_FOLDER to
// a folder, MIN to MAX bytes of random bytes each), and, when asked for, the same tree imported into
// svnserve.
struct ProgramFixture {
  fs::path dir = testserver::harness::make_temp_dir("norvane-pull-program-");
  fs::path config = dir / "config", source = dir / "source";
  std::unique_ptr<testserver::harness::TestServer> server;
  std::vector<std::string> env;
  PackPlace place;
  FileSet set;
  std::unique_ptr<bench::SvnServe> svn;
  int pulls = 0;

  ProgramFixture(std::size_t count, std::size_t per_folder, std::size_t min, std::size_t max, bool with_svn) {
    env = bench::command_environment(config, kPassword);
    auto started = testserver::harness::TestServer::start();
    if (!started) throw std::runtime_error(started.error());
    server = std::move(*started);
    must({"setup", server->http_origin(), server->setup_code(), "--user", "@ann"}, dir);
    auto project = server->seed_project("Moon", {"@ann"});
    auto session = server->login("@ann", kPassword, "bench-curl");
    if (!project || !session) throw std::runtime_error("the project or the sign-in failed");
    place = {server->http_origin(), (*project)["id"].get<std::string>(), (*session)["token"].get<std::string>()};
    must({"link", "Moon", source.string()}, dir);
    content::Bytes bytes;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string path = "Content/Set" + std::to_string(i / per_folder) + "/Asset" + std::to_string(i) + ".bin";
      bytes.resize(min + (i * 7919) % (max - min + 1));
      std::mt19937_64 gen(5000 + i);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
      if (i % per_folder == 0) fs::create_directories((source / path).parent_path());
      std::ofstream(source / path, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      auto reader = content::ChunkReader::over_memory(bytes);
      for (auto next = reader.next(); next && *next; next = reader.next())
        set.chunks.push_back({(**next).hash, (**next).bytes.size()});
      set.bytes += bytes.size();
      set.files.push_back({path, "", path, bytes.size()});
    }
    std::sort(set.chunks.begin(), set.chunks.end(), [](const auto& a, const auto& b) { return a.hash < b.hash; });
    set.chunks.erase(std::unique(set.chunks.begin(), set.chunks.end(),
                                 [](const auto& a, const auto& b) { return a.hash == b.hash; }),
                     set.chunks.end());
    must({"add"}, source);
    must({"submit", "-m", "All the assets"}, source);
    must({"daemon", "stop"}, source);
    if (with_svn) {
      svn = std::make_unique<bench::SvnServe>(dir / "svn");
      if (!svn->ready() || !svn->import(source / "Content", "tree", "All the assets"))
        throw std::runtime_error("svnserve did not start or the import failed (Debian package subversion)");
    }
    ::sync();  // the tree's own write-back would share the disk with what is timed
  }
  ~ProgramFixture() {
    (void)norvane_in(dir, env, {"daemon", "stop"});
    svn.reset();
    server.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void must(std::vector<std::string> args, const fs::path& cwd) const {
    if (!norvane_in(cwd, env, args)) throw std::runtime_error("norvane " + args[0] + " failed");
  }

  // A new workspace linked to the project, the service stopped; then `norvane pull` in it, timed, which
  // starts the service. Answers the seconds and the service's peak resident bytes.
  std::optional<std::pair<double, double>> pull(const std::string& program = norvane_program()) {
    const fs::path into = dir / ("pulled" + std::to_string(pulls++));
    if (!norvane_in(dir, env, {"link", "Moon", into.string()}) || !norvane_in(into, env, {"daemon", "stop"}))
      return std::nullopt;
    // What was written before (the peers' files, another pull) would otherwise be flushed by this
    // pull's flush of the file system.
    ::sync();
    bool ok = false;
    const double s = seconds_of([&] { ok = norvane_in(into, env, {"pull"}, program); });
    auto peak = service_peak(config);
    (void)norvane_in(into, env, {"daemon", "stop"}, program);
    if (!ok || !peak) return std::nullopt;
    return std::pair{s, *peak};
  }
};

// The pull of the fixture's tree through `norvane pull` and its service, beside curl reading the same
// packs (and writing them into files), `svn checkout` of the same tree and the files floor of the same
// sizes, in the same run; and beside the pull of another build's `norvane` when
// NORVANE_PULL_BENCH_BASE_BIN names one (`base_pull_s`, `ratio_base`: above 1 this build is the faster).
void program_pull_beside_peers(benchmark::State& state, ProgramFixture& f) {
  const fs::path work = f.dir / "peers";
  const char* base = std::getenv("NORVANE_PULL_BENCH_BASE_BIN");
  double pull_s = 0, curl_s = 0, curl_file_s = 0, svn_s = 0, floor_s = 0, peak = 0, base_s = 0, base_peak = 0;
  for (auto _ : state) {
    fs::remove_all(work);
    fs::create_directories(work / "curl");
    floor_s += seconds_of([&] {
      if (!place_on_disk(sizes_of(f.set), work / "floor")) state.SkipWithError("the disk refused the files");
    });
    curl_s += seconds_of([&] {
      if (!curl_packs(f.place, f.set, work, std::nullopt)) state.SkipWithError("curl failed");
    });
    curl_file_s += seconds_of([&] {
      if (!curl_packs(f.place, f.set, work, work / "curl")) state.SkipWithError("curl failed");
    });
    if (f.svn)
      svn_s += seconds_of([&] {
        if (!f.svn->checkout("tree", work / "svn")) state.SkipWithError("svn checkout failed");
      });
    auto pull_with = [&](const std::string& program, double& seconds, double& most) {
      auto pulled = f.pull(program);
      if (pulled) {
        seconds += pulled->first;
        most = std::max(most, pulled->second);
      }
      return pulled.has_value();
    };
    // Beside another build, each pulls twice, in the order base, this, this, base, so that neither
    // always has the first place, which was the slowest (the same build on both sides, base first, came
    // out 1.1-2.0 times faster second).
    const std::string self = norvane_program();
    const char* base_failed = "the other build's pull failed or its service was not found";
    const char* failed = "norvane pull failed or its service was not found";
    if (base && !pull_with(base, base_s, base_peak)) return state.SkipWithError(base_failed);
    if (!pull_with(self, pull_s, peak)) return state.SkipWithError(failed);
    if (base && !pull_with(self, pull_s, peak)) return state.SkipWithError(failed);
    if (base && !pull_with(base, base_s, base_peak)) return state.SkipWithError(base_failed);
  }
  if (base) {
    pull_s /= 2;
    base_s /= 2;
  }
  const double n = static_cast<double>(state.iterations()), bytes = static_cast<double>(f.set.bytes);
  state.counters["files"] = static_cast<double>(f.set.chunks.size());
  state.counters["pull_s"] = pull_s / n;
  state.counters["pull_MB_per_s"] = bytes * n / pull_s / 1e6;
  state.counters["curl_MB_per_s"] = bytes * n / curl_s / 1e6;
  state.counters["ratio"] = curl_s / pull_s;
  state.counters["ratio_file"] = curl_file_s / pull_s;
  state.counters["files_floor_MB_per_s"] = bytes * n / floor_s / 1e6;
  state.counters["ratio_files_floor"] = floor_s / pull_s;
  if (f.svn) {
    state.counters["svn_checkout_s"] = svn_s / n;
    state.counters["ratio_svn"] = svn_s / pull_s;
  }
  state.counters["service_peak_MiB"] = peak / double(1 << 20);
  if (base) {
    state.counters["base_pull_s"] = base_s / n;
    state.counters["ratio_base"] = base_s / pull_s;
    state.counters["base_service_peak_MiB"] = base_peak / double(1 << 20);
  }
}

// The 4000 small files of 32 KiB, 100 to a folder, through the program.
void BM_ProgramPullSmallFiles(benchmark::State& state) {
  try {
    static ProgramFixture f(kSmallFiles, 100, kSmallSize, kSmallSize, true);
    program_pull_beside_peers(state, f);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_ProgramPullSmallFiles)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A studio-sized tree through the program: 1,000 folders of 100 files of 100 to 3,000 bytes (beside curl
// and the files floor; Subversion is measured on the small files).
// NORVANE_PULL_BENCH_TREE_FILES sets the count (0 leaves the case out).
void BM_ProgramPullLargeTree(benchmark::State& state) {
  const std::size_t count = env_count("NORVANE_PULL_BENCH_TREE_FILES", 100000);
  if (count == 0) return state.SkipWithError("NORVANE_PULL_BENCH_TREE_FILES is 0");
  try {
    static ProgramFixture f(count, 100, 100, 3000, false);
    program_pull_beside_peers(state, f);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_ProgramPullLargeTree)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
