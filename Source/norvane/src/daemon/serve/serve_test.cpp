// The service in this process with short durations, spoken to over its real socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "async_testutil.h"
#include "daemon/client.h"
#include "daemon/frontend/frontend.h"
#include "daemon/fswatch.h"
#include "daemon/messages/handshake.h"
#include "daemon/requests/requests.h"
#include "daemon/serve/plugin.h"
#include "daemon/serve/serve.h"
#include "daemon/serve/state.h"
#include "daemon/server/open.h"
#include "daemon/server/state.h"
#include "engine.h"
#include "exec/exec.h"
#include "exec/workspaces.h"
#include "platform/console.h"
#include "platform/local_socket.h"
#include "platform/memory.h"
#include "store/client.h"
#include "store/registry.h"
#include "store/store.h"
#include "testserver_harness.h"
#include "workspace/server_view.h"

namespace norvane::daemon::serve {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::expected<std::shared_ptr<exec::ClientState>, store::StoreError> load(const fs::path& folder) {
  auto store = store::Store::open(folder);
  if (!store) return std::unexpected(store.error());
  return exec::client_state(std::move(*store), [](std::shared_ptr<store::Store>, const store::WorkspaceEntry&) {
    return [](std::shared_ptr<local_db::StateDb>) { return std::shared_ptr<workspace::ServerSide>(); };
  });
}

ServeConfig short_config() {
  ServeConfig config;
  // Long enough that no test's service leaves on its own while a loaded machine holds the test up
  // between two connections; the idle exit is tested on a clock of its own.
  config.idle_exit = 60s;
  config.tick = 50ms;
  config.lock_wait = 100ms;
  config.hello_wait = 300ms;
  return config;
}

// Counts the service's ticks, so a test knows its checks have run since it moved the clock.
struct Ticks {
  std::mutex m;
  std::condition_variable changed;
  int count = 0;
  bool without_front_ends = false;  // as the latest tick found it

  static std::shared_ptr<Ticks> on(ServeConfig& config) {
    auto ticks = std::make_shared<Ticks>();
    config.ticked = [ticks](bool without) {
      {
        std::lock_guard l(ticks->m);
        ++ticks->count;
        ticks->without_front_ends = without;
      }
      ticks->changed.notify_all();
    };
    return ticks;
  }
  // Blocks until `n` more ticks have run, or `stopped` holds; the bound of real time only keeps a
  // broken test from hanging.
  void wait(
      int n, const std::function<bool()>& stopped = [] { return false; }) {
    std::unique_lock l(m);
    const int until = count + n;
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (count < until && !stopped()) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the ticks stopped";
      changed.wait_for(l, 10ms);
    }
  }
  // Blocks until a tick that began after the call has found no front end connected.
  void wait_without_front_ends() {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    std::unique_lock l(m);
    const int after = count + 1;
    while (!(count > after && without_front_ends)) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "a front end stays connected";
      changed.wait_for(l, 10ms);
    }
  }
};

// How long a client waits for a line: far past any answer's time on a loaded machine; it only keeps a
// broken test from hanging.
constexpr auto kLineWait = 60s;

// One client's end of the socket.
struct Client {
  client::LineReader reader;
  client::Writer writer;

  void send(const std::string& line) { ASSERT_FALSE(writer.write_all(line + "\n")); }
  json::Value next() {
    std::string line;
    if (reader.read_line(line, kLineWait) != client::LineReader::Status::line) return json::Value();
    return json::parse_value(line).value_or(json::Value());
  }
  bool ended() {
    std::string line;
    return reader.read_line(line, kLineWait) == client::LineReader::Status::end;
  }
  // Whether the connection ends with no reply first; events (a workspace's state changing meanwhile)
  // may come before the end.
  bool ended_after_events() {
    for (;;) {
      std::string line;
      const auto status = reader.read_line(line, kLineWait);
      if (status != client::LineReader::Status::line) return status == client::LineReader::Status::end;
      const auto value = json::parse_value(line);
      if (!value || !value->find("event")) return false;
    }
  }
  // The reply to request `id`; the events that came before it are kept, in order, for `event()`.
  json::Value reply(std::uint64_t id) {
    for (json::Value line = next(); line.if_object(); line = next()) {
      const auto* answered = line.find("id");
      if (answered && answered->if_u64() && *answered->if_u64() == id) return line;
      early.push_back(std::move(line));
    }
    return json::Value();
  }
  // The next event: one kept by `reply()` first.
  json::Value event() {
    if (early.empty()) return next();
    json::Value e = std::move(early.front());
    early.erase(early.begin());
    return e;
  }
  std::vector<json::Value> early;
};

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ignore_broken_pipe();
    folder = fs::temp_directory_path() / ("norvane-serve-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  void TearDown() override {
    if (running.valid() && running.wait_for(0ms) == std::future_status::timeout) {
      stop();
      running.wait();
    }
    // A stopped service's last tasks may still be closing its workspace databases, which removes their
    // side files: the folder goes once nothing in this process has a file in it open.
    slot.lock.reset();
    for (int i = 0; i < 1000 && holds_open(folder); ++i) std::this_thread::sleep_for(10ms);
    fs::remove_all(folder);
  }
  static bool holds_open(const fs::path& folder) {
    const std::string inside = folder.string() + "/";
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
      std::error_code unreadable;
      if (fs::read_symlink(fd.path(), unreadable).string().starts_with(inside)) return true;
    }
    return false;
  }

  void start(ServeConfig config = short_config()) {
    running = std::async(std::launch::async, [this, config] { return serve(folder, slot, config, load); });
    // Ready once its token file and address are written; a loaded machine may take seconds to get there.
    // The paths are derived as a front end derives them, which fails while the starting service makes
    // its tokens folder anew: derived again until they are.
    const auto limit = std::chrono::steady_clock::now() + 60s;
    bool up = false;
    while (!(up = derive_paths() && ready()) && running.wait_for(10ms) == std::future_status::timeout &&
           std::chrono::steady_clock::now() < limit) {}
    ASSERT_TRUE(up) << (running.wait_for(0ms) == std::future_status::ready ? running.get() : -1);
  }
  bool derive_paths() {
    auto derived = paths::service_paths(folder);
    if (derived) paths = std::move(*derived);
    return derived.has_value();
  }
  bool ready() {
    auto token = frontend::read_token_file(paths.frontend_token_file);
    return token && token->size() == 64 && client::open_pipe(paths::read_address(paths)).has_value();
  }
  std::string token() { return *frontend::read_token_file(paths.frontend_token_file); }

  Client connect() {
    auto fd = client::open_pipe(paths::read_address(paths));
    EXPECT_TRUE(fd);
    auto halves = client::split(std::move(fd.value()));  // throws, failing the test, when nothing answered
    return Client{std::move(halves->first), std::move(halves->second), {}};
  }
  std::string hello(std::string_view version = "0.5.1", std::string_view kind = "cli") {
    return json::to_json(json::Value(
        json::Value::Object{{"protocol", 2}, {"clientVersion", version}, {"clientKind", kind}, {"token", token()}}));
  }
  Client greeted(std::string_view version = "0.5.1") {
    Client c = connect();
    c.send(hello(version));
    EXPECT_EQ(*c.next().find("ok")->if_bool(), true);
    return c;
  }
  // Request 1: the command that claims the test server as @boss.
  std::string setup_request(testserver::harness::TestServer& server) const {
    return json::to_json(json::Value(json::Value::Object{
        {"id", 1},
        {"op", "command"},
        {"argv", json::Value::Array{"setup", server.http_origin(), server.setup_code(), "--user", "boss"}},
        {"cwd", folder.string()},
        {"env", json::Value::Object{{"NORVANE_PASSWORD", "correct horse battery"}}}}));
  }
  void stop() {
    Client c = greeted();
    c.send(R"({"id":1,"op":"restart"})");
  }

  fs::path folder;
  paths::ServicePaths paths;
  LockSlot slot;
  std::future<int> running;
};

TEST_F(Service, HandshakeRefusals) {
  // A refused client is no activity: the idle time runs from the start through every case.
  ServeConfig config = short_config();
  config.idle_exit = 60s;
  start(config);
  struct Case {
    std::string first, error;
    std::uint64_t protocol;
  };
  const std::string wrong_token =
      R"({"protocol":2,"clientVersion":"0.5.1","clientKind":"cli","token":")" + std::string(64, 'a') + "\"}";
  for (const Case& c : {
           Case{"not json", "this client speaks a protocol this daemon doesn't; update Norvane.", 1},
           Case{R"({"protocol":"2"})", "this client speaks a protocol this daemon doesn't; update Norvane.", 1},
           Case{R"({"protocol":3})", "this client speaks a protocol this daemon doesn't; update Norvane.", 1},
           Case{R"({"protocol":2})", "this client's hello couldn't be read; update Norvane.", 2},
           // The right token after a wrong one: a key given twice, not a last copy that wins.
           Case{R"({"token":"x",)" + hello().substr(1), "this client's hello couldn't be read; update Norvane.", 2},
           Case{wrong_token, "the daemon's token was rejected; restart Norvane to read the current one.", 2},
           Case{hello("0.4.7"), "this norvane (0.4.7) is older than the running daemon (0.5.1); update it.", 2},
           Case{hello("0.4.7", "desktop"),
                "This app (0.4.7) is older than Norvane's background service (0.5.1), which a newer norvane command "
                "started; update the app.",
                2},
       }) {
    Client client = connect();
    client.send(c.first);
    const json::Value refusal = client.next();
    ASSERT_NE(refusal.find("error"), nullptr) << c.first;
    EXPECT_EQ(*refusal.find("error")->if_string(), c.error);
    EXPECT_EQ(*refusal.find("protocol")->if_u64(), c.protocol);
    EXPECT_EQ(*refusal.find("daemonVersion")->if_string(), "0.5.1");
    EXPECT_TRUE(client.ended());
  }
  // A client that says nothing is closed without an answer.
  Client silent = connect();
  EXPECT_TRUE(silent.ended());
}

TEST_F(Service, AFirstLinePastTheHelloLimitIsRefusedWithoutWaitingForItsEnd) {
  start();
  // A hello padded with white space to the limit is still read as a hello.
  Client padded = connect();
  std::string line = hello();
  line.append(messages::kHelloLineLimit - line.size(), ' ');
  padded.send(line);
  EXPECT_EQ(*padded.next().find("ok")->if_bool(), true);

  // One byte more, with no line feed coming: refused at once, not read on until the hello's time is
  // up (the client's write fails once the service has closed, which it may do before all is sent).
  Client flood = connect();
  (void)flood.writer.write_all(std::string(messages::kHelloLineLimit + 1, 'x'));
  const json::Value refusal = flood.next();
  ASSERT_NE(refusal.find("error"), nullptr);
  EXPECT_EQ(*refusal.find("error")->if_string(), messages::kUnknownProtocol);
  EXPECT_TRUE(flood.ended());

  // After the hello, a line may be far longer.
  Client client = greeted();
  client.send(R"({"id":5,"op":"nope","pad":")" + std::string(4 << 20, 'x') + "\"}");
  const json::Value reply = client.reply(5);
  ASSERT_NE(reply.find("error"), nullptr);
  EXPECT_TRUE(reply.find("error")->if_string()->starts_with("unsupported request: "));
}

// The lowest descriptor number this process would get next: with the limit set to it, the process
// (the service in it too) can make no descriptor at all.
int next_descriptor(int open_fd) {
  const int probe = ::fcntl(open_fd, F_DUPFD_CLOEXEC, 0);
  ::close(probe);
  return probe;
}

TEST_F(Service, OutOfDescriptorsAClientIsToldSoAndTheOthersAreStillAnswered) {
  start();
  Client kept = greeted();
  const auto socket_file = platform::socket_path(paths::read_address(paths));
  ASSERT_TRUE(socket_file);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_file->c_str(), sizeof address.sun_path - 1);
  const std::string greeting = hello();  // reads the token file, which takes a descriptor

  // With no descriptor to spare the connection can't be taken; with two it is taken, but the token file
  // can't be opened to check the hello. Either way the client is told the service is full.
  for (const int spare : {0, 2}) {
    SCOPED_TRACE(spare);
    // The waiting client's end is made while it still can be; it connects once the limit is down.
    const int raw = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(raw, 0);
    Client waiting{client::LineReader(platform::UniqueFd(raw), client::kHandshakeLineCap),
                   client::Writer(platform::UniqueFd(::fcntl(raw, F_DUPFD_CLOEXEC, 0))),
                   {}};
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit none = before;
    none.rlim_cur = static_cast<rlim_t>(next_descriptor(raw) + spare);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    const int connected = ::connect(raw, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (connected == 0) waiting.send(greeting);
    const json::Value refusal = connected == 0 ? waiting.next() : json::Value();
    // The connection it has is still answered.
    kept.send(R"({"id":2,"op":"welcome"})");
    const json::Value answer = kept.reply(2);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);

    ASSERT_EQ(connected, 0);
    ASSERT_NE(refusal.find("error"), nullptr);
    EXPECT_EQ(*refusal.find("error")->if_string(), messages::kOutOfConnections);
    EXPECT_EQ(*refusal.find("protocol")->if_u64(), 2u);
    EXPECT_TRUE(waiting.ended());
    ASSERT_NE(answer.find("ok"), nullptr);
    EXPECT_EQ(*answer.find("ok")->if_bool(), true);
  }
  // With descriptors to spare again, the next client is served.
  Client later = greeted();
  later.send(R"({"id":3,"op":"welcome"})");
  EXPECT_EQ(*later.reply(3).find("ok")->if_bool(), true);
}

TEST_F(Service, RequestsAreAnsweredByIdAndStopSendsGoingAway) {
  start();
  Client client = connect();
  // A hello with requests in the same write: the welcome comes first.
  client.send(hello() + "\n" + R"({"id":7,"op":"nope"})" + "\nnot json\n" + R"({"id":1.5,"op":"welcome"})");
  const json::Value welcome = client.next();
  EXPECT_EQ(*welcome.find("protocol")->if_u64(), 2u);
  std::map<std::int64_t, json::Value> replies;
  for (int i = 0; i < 3; ++i) {
    json::Value reply = client.next();
    replies[*reply.find("id")->as_i64()] = reply;
  }
  EXPECT_TRUE(replies[7].find("error")->if_string()->starts_with("unsupported request: "));
  EXPECT_TRUE(replies[0].find("error")->if_string()->starts_with("unsupported request: "));

  client.send(R"({"id":-3,"op":"welcome"})");
  const json::Value greeting = client.next();
  EXPECT_EQ(*greeting.find("id")->as_i64(), -3);
  EXPECT_EQ(*greeting.find("data")->find("daemonVersion")->if_string(), "0.5.1");
  EXPECT_EQ(greeting.find("data")->find("ok"), nullptr);

  // A command that doesn't parse still runs: its usage error travels in the envelope, and as text.
  client.send(R"({"id":4,"op":"command","argv":["frob"],"cwd":"/","env":{},"text":true})");
  const json::Value command = client.next();
  EXPECT_EQ(*command.find("ok")->if_bool(), true);
  EXPECT_EQ(*command.find("data")->find("code")->if_u64(), 2u);
  EXPECT_EQ(*command.find("text")->if_string(), *command.find("data")->find("error")->if_string());

  Client other = greeted();
  client.send(R"({"id":9,"op":"restart"})");
  EXPECT_EQ(client.next(), json::parse_value(R"({"data":{},"id":9,"ok":true})").value());
  for (Client* c : {&client, &other}) {
    EXPECT_EQ(c->next(), json::parse_value(R"({"event":"goingAway","reason":"the daemon is exiting"})").value());
    EXPECT_TRUE(c->ended());
  }
  EXPECT_EQ(running.get(), 0);
  // The lock stays held until the slot lets go of it.
  EXPECT_FALSE(platform::FileLock::acquire(paths.lock_file, platform::FileLock::Mode::Exclusive, false));
}

TEST_F(Service, TheServicesOwnRequestsAreDispatched) {
  start();
  Client client = greeted();
  const std::string origin = "https://builds.example:8443";
  client.send(R"({"id":5,"op":"trust","server":")" + origin + R"(","fingerprint":"ab:cd"})");
  EXPECT_EQ(client.next(), json::parse_value(R"({"data":{},"id":5,"ok":true})").value());
  // Trusting through authorities over a pin takes force.
  client.send(R"({"id":6,"op":"trust","server":")" + origin + R"(","ca":true})");
  const json::Value refused = client.next();
  EXPECT_EQ(*refused.find("ok")->if_bool(), false);
  EXPECT_EQ(*refused.find("code")->if_string(), "needs-force");
  client.send(R"({"id":7,"op":"trust","server":")" + origin + R"(","ca":true,"force":true})");
  EXPECT_EQ(*client.next().find("ok")->if_bool(), true);
  client.send(R"({"id":8,"op":"health","workspace":"/nowhere"})");
  EXPECT_EQ(client.next(),
            json::parse_value(R"({"error":"'/nowhere' is not a linked workspace","id":8,"ok":false})").value());
}

TEST_F(Service, ANewerClientMayOnlyRestart) {
  start();
  Client client = greeted("0.6.0");
  client.send(R"({"id":2,"op":"welcome"})");
  EXPECT_EQ(*client.next().find("error")->if_string(),
            "the running daemon (0.5.1) is older than this program; restart it first.");
  client.send(R"({"id":3,"op":"restart"})");
  EXPECT_EQ(*client.next().find("ok")->if_bool(), true);
  EXPECT_EQ(running.get(), 0);
}

TEST_F(Service, StopsWhenIdleAndWhenItsLockFileGoes) {
  async::testing::ManualClockScope manual;
  ServeConfig config = short_config();
  config.idle_exit = 400ms;
  auto ticks = Ticks::on(config);
  start(config);
  // Connections keep it alive past the idle time; once the last is gone the idle time counts again.
  {
    Client client = greeted();
    manual.clock.advance(600ms);
    ticks->wait(2);
    EXPECT_EQ(running.wait_for(0ms), std::future_status::timeout);
  }
  ticks->wait_without_front_ends();
  std::chrono::milliseconds passed{0};
  for (int i = 0; i < 1000 && running.wait_for(0ms) == std::future_status::timeout; ++i) {
    manual.clock.advance(50ms);
    passed += 50ms;
    ticks->wait(2, [&] { return running.wait_for(0ms) == std::future_status::ready; });
  }
  ASSERT_EQ(running.wait_for(0ms), std::future_status::ready);
  EXPECT_GE(passed, config.idle_exit);
  EXPECT_EQ(running.get(), 0);

  slot.lock.reset();
  ServeConfig patient = short_config();
  patient.idle_exit = 600s;
  start(patient);
  fs::remove(paths.lock_file);
  EXPECT_EQ(running.wait_for(60s), std::future_status::ready);
}

// The service folder removed and made again under a running service (cleared by hand, say) before its
// next tick: the next command finds no address, starts a second service, and that one takes a lock on
// a new daemon.lock. The first service must not stay on beside it.
TEST_F(Service, StopsWhenItsLockFileIsReplaced) {
  ServeConfig patient = short_config();
  patient.idle_exit = 600s;
  start(patient);
  const fs::path replacement = paths.lock_file.string() + ".new";
  std::ofstream(replacement).close();
  fs::rename(replacement, paths.lock_file);  // the name never goes missing
  auto second = platform::FileLock::acquire(paths.lock_file, platform::FileLock::Mode::Exclusive, false);
  ASSERT_TRUE(second) << "the new lock file is free";
  EXPECT_EQ(running.wait_for(30s), std::future_status::ready) << "the first service stays on";
}

// Memory freed in a busy spell goes back once the service has been without front ends for a while,
// once per such spell: not while a front end is connected, and not again until one has come and gone.
TEST_F(Service, GivesFreedMemoryBackOncePerIdleSpell) {
  async::testing::ManualClockScope manual;
  auto releases = std::make_shared<std::atomic<int>>(0);
  ServeConfig config = short_config();
  config.idle_exit = 600s;
  config.release_after_idle = 200ms;
  config.release_memory = [releases] { ++*releases; };
  auto ticks = Ticks::on(config);
  start(config);
  // Moves the clock on in steps until `count` releases were made; answers how long that took.
  const auto until_released = [&](int count) {
    std::chrono::milliseconds passed{0};
    for (int i = 0; i < 1000 && *releases < count; ++i) {
      manual.clock.advance(50ms);
      passed += 50ms;
      ticks->wait(2);
    }
    return passed;
  };
  ticks->wait(2);
  EXPECT_EQ(releases->load(), 0);
  EXPECT_GE(until_released(1), config.release_after_idle);  // it starts idle
  EXPECT_EQ(releases->load(), 1);
  {
    Client client = greeted();
    manual.clock.advance(600ms);
    ticks->wait(2);
    EXPECT_EQ(releases->load(), 1);
  }
  ticks->wait_without_front_ends();
  EXPECT_GE(until_released(2), config.release_after_idle);
  EXPECT_EQ(releases->load(), 2);
  manual.clock.advance(600ms);
  ticks->wait(2);
  EXPECT_EQ(releases->load(), 2);
}

// Work that says it freed much memory (a whole refresh), or leaves passing memory to free, has it
// freed and given back once the request it was for is answered, not before (the answer is made from the
// same pools), nor for an answer with nothing freed before it.
TEST_F(Service, GivesFreedMemoryBackOnceTheRequestIsAnswered) {
  auto releases = std::make_shared<std::atomic<int>>(0);
  ServeConfig config = short_config();
  config.idle_exit = 600s;
  config.release_after_idle = 600s;
  config.tick = 600s;  // the first tick only: what comes back after it comes with an answer
  config.release_memory = [releases] { ++*releases; };
  config.free_memory = [] { return std::size_t(64) << 20; };
  auto ticks = Ticks::on(config);
  start(config);
  {
    std::unique_lock l(ticks->m);  // the first tick, at the start, is over
    ASSERT_TRUE(ticks->changed.wait_for(l, 60s, [&] { return ticks->count > 0; }));
  }
  Client client = greeted();
  const auto released_within = [&](int count, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (*releases < count && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return releases->load();
  };
  client.send(R"({"id":2,"op":"welcome"})");
  EXPECT_EQ(*client.reply(2).find("ok")->if_bool(), true);
  EXPECT_EQ(released_within(1, 200ms), 0);  // answered with nothing freed
  platform::memory_freed();
  auto passing = std::make_shared<int>(7);
  const std::weak_ptr<int> watched = passing;
  platform::free_later(std::move(passing));
  EXPECT_EQ(releases->load(), 0);  // freed, not yet answered
  EXPECT_FALSE(watched.expired());
  client.send(R"({"id":3,"op":"welcome"})");
  EXPECT_EQ(*client.reply(3).find("ok")->if_bool(), true);
  EXPECT_EQ(released_within(1, 10s), 1);
  EXPECT_TRUE(watched.expired());
}

// Work that says it freed much memory has it given back at the next tick even when no request is
// answered (a refresh of the service's own), without the idle wait; a little freed memory is kept.
TEST_F(Service, GivesFreedMemoryBackRightAfterWorkThatFreedMuch) {
  auto releases = std::make_shared<std::atomic<int>>(0);
  auto held = std::make_shared<std::atomic<std::size_t>>(0);
  ServeConfig config = short_config();
  config.idle_exit = 600s;
  config.release_after_idle = 600s;
  config.release_memory = [releases] { ++*releases; };
  config.free_memory = [held] { return held->load(); };
  auto ticks = Ticks::on(config);
  start(config);
  ticks->wait(1);
  for (const auto& [freed, expected] :
       {std::pair{config.release_after_command_over / 2, 0}, std::pair{config.release_after_command_over * 2, 1}}) {
    *held = freed;
    platform::memory_freed();
    ticks->wait(2);
    EXPECT_EQ(releases->load(), expected) << freed;
  }
}

TEST_F(Service, ASecondServiceLeavesQuietly) {
  start();
  const std::string before = token();
  LockSlot other;
  EXPECT_EQ(serve(folder, other, short_config(), load), 0);
  EXPECT_FALSE(other.lock);
  EXPECT_EQ(token(), before);
}

// The welcome lists every linked workspace: a user with many of them still gets in, over the same
// connect procedure every command uses.
TEST_F(Service, AWelcomeListingManyWorkspacesIsTakenIn) {
  store::RegistryFile file;
  file.formatVersion = store::kFormatVersion;
  constexpr std::size_t kLinked = 500;  // some 90 KiB of welcome
  for (std::size_t i = 0; i < kLinked; ++i) {
    const std::string n = std::to_string(i);
    file.workspaces.push_back({std::string(16 - n.size(), '0') + n, (folder / ("branch-" + n)).string(),
                               "https://studio.example:8443", "6f1c2d3e-4a5b-4c6d-8e9f-" + n, "Game", "ann"});
  }
  std::ofstream(folder / "workspaces.json") << json::to_json(file);
  start();
  auto connection = frontend::connect_or_start(folder, std::nullopt, "cli");
  if (!connection) {
    // The fixture stops the service with a client of its own, which reads a short welcome only.
    std::ofstream(folder / "workspaces.json") << json::to_json(store::RegistryFile{store::kFormatVersion, {}, {}, {}});
    FAIL() << connection.error();
  }
  const json::Value* listed = connection->welcome().find("workspaces");
  ASSERT_TRUE(listed && listed->if_array());
  EXPECT_EQ(listed->if_array()->size(), kLinked);
  EXPECT_GT(json::to_json(connection->welcome()).size(), client::kHandshakeLineCap);
  // Stopped over the same connection (the fixture's own client reads its welcome under the hello's cap).
  auto reply = connection->request(json::Value::Object{{"op", "restart"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply->find("ok")->if_bool(), true);
  EXPECT_EQ(running.get(), 0);
}

// A running build or backup transfer keeps an idle service alive, and a restart stops it with its
// last event before the connections close.
TEST_F(Service, RunningTransfersKeepItBusyAndEndBeforeItGoes) {
  auto started = testserver::harness::TestServer::start();
  ASSERT_TRUE(started) << started.error();
  auto& server = **started;
  ASSERT_EQ(server.control("POST", "/_control/files", {{"partSize", 65536}}).status, 200);
  // The parts never arrive: the upload runs until it is stopped.
  ASSERT_TRUE(server.add_fault(
      {{"method", "PUT"}, {"path", "/api/admin/backup-uploads/{u}/chunks/{p}"}, {"hold", true}, {"count", 0}}));
  const fs::path backup = folder / "nightly.bak";
  std::ofstream(backup, std::ios::binary) << std::string(200000, 'n');
  async::testing::ManualClockScope manual;
  ServeConfig config = short_config();
  config.idle_exit = 1s;
  auto ticks = Ticks::on(config);
  start(config);
  {
    Client client = greeted();
    client.send(setup_request(server));
    const json::Value set_up = client.next();
    ASSERT_EQ(*set_up.find("data")->find("code")->if_u64(), 0u) << json::to_json(set_up);
    client.send(R"({"id":2,"op":"backupUpload","from":")" + backup.string() + R"("})");
    const json::Value answer = client.next();
    ASSERT_EQ(*answer.find("ok")->if_bool(), true) << json::to_json(answer);
  }
  // No connection is left, and the idle time passes twice over.
  ticks->wait_without_front_ends();
  manual.clock.advance(2500ms);
  ticks->wait(2);
  EXPECT_EQ(running.wait_for(0ms), std::future_status::timeout);

  Client client = greeted();
  // The transfer's events may come before a reply: each reply is read by its id.
  client.send(R"({"id":3,"op":"subscribe","workspaces":null})");
  const json::Value subscribed = client.reply(3);
  ASSERT_TRUE(subscribed.find("ok")) << json::to_json(subscribed);
  EXPECT_EQ(*subscribed.find("ok")->if_bool(), true);
  client.send(R"({"id":4,"op":"restart"})");
  const json::Value restarting = client.reply(4);
  ASSERT_TRUE(restarting.find("ok")) << json::to_json(restarting);
  EXPECT_EQ(*restarting.find("ok")->if_bool(), true);
  json::Value last = client.event();
  while (last.find("event") != nullptr && *last.find("event")->if_string() == "transfer" &&
         *last.find("done")->if_bool() == false)
    last = client.event();
  ASSERT_TRUE(last.find("error")) << json::to_json(last);
  EXPECT_EQ(*last.find("event")->if_string(), "transfer") << json::to_json(last);
  EXPECT_EQ(*last.find("error")->if_string(), "cancelled");
  EXPECT_EQ(client.event(), json::parse_value(R"({"event":"goingAway","reason":"the daemon is exiting"})").value());
  EXPECT_EQ(running.wait_for(10s), std::future_status::ready);
  (void)server.clear_faults();
}

// An administrator removes another person's device through the API pass-through: the one write with a
// query reaches the server and the device is gone; any other query on a write stays refused.
TEST_F(Service, AnAdministratorRemovesSomeoneElsesDeviceThroughThePassThrough) {
  auto started = testserver::harness::TestServer::start();
  ASSERT_TRUE(started) << started.error();
  auto& server = **started;
  start();
  Client client = greeted();
  client.send(setup_request(server));
  ASSERT_EQ(*client.reply(1).find("data")->find("code")->if_u64(), 0u);
  auto seeded = server.seed_account("@bo", "bo-password-1");
  ASSERT_TRUE(seeded) << seeded.error();
  ASSERT_EQ(
      server.control("POST", "/_control/devices", {{"handle", "@bo"}, {"id", "rig 1"}, {"name", "Bo's rig"}}).status,
      200);
  const auto api = [&](int id, std::string_view method, std::string_view path) {
    client.send(json::to_json(json::Value(json::Value::Object{{"id", id},
                                                              {"op", "api"},
                                                              {"server", server.http_origin()},
                                                              {"method", std::string(method)},
                                                              {"path", std::string(path)}})));
    return client.reply(id);
  };
  const json::Value refused = api(2, "DELETE", "/api/devices/rig%201?owner=%40bo&all=true");
  EXPECT_EQ(*refused.find("error")->if_string(), "only a read may carry a query") << json::to_json(refused);
  const json::Value removed = api(3, "DELETE", "/api/devices/rig%201?owner=%40bo");
  ASSERT_EQ(*removed.find("ok")->if_bool(), true) << json::to_json(removed);
  EXPECT_EQ(*removed.find("data")->find("status")->if_u64(), 200u) << json::to_json(removed);
  const json::Value left = api(4, "GET", "/api/devices?all=true");
  EXPECT_EQ(json::to_json(left).find("rig 1"), std::string::npos) << json::to_json(left);
  EXPECT_NE(json::to_json(left).find("boss"), std::string::npos) << json::to_json(left);
}

// A service with a linked workspace on the test server, and editor plug-ins speaking for it.
class Plugins : public Service {
 protected:
  // Waits up to a minute for the process's file watcher to hold n folders.
  static bool registrations_become(std::size_t n) {
    for (int i = 0; i < 6000 && fswatch::registration_count() != n; ++i) std::this_thread::sleep_for(10ms);
    return fswatch::registration_count() == n;
  }

  void SetUp() override {
    Service::SetUp();
    auto started = testserver::harness::TestServer::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    ServeConfig config = short_config();
    config.idle_exit = 60s;
    ASSERT_NO_FATAL_FAILURE(start(config));
    front = std::make_unique<Client>(greeted());
    ASSERT_EQ(command({"setup", server->http_origin(), server->setup_code(), "--user", "boss"}), 0u)
        << json::to_json(last_answer);
    ASSERT_TRUE(server->seed_project("Game", {"@boss"}));
    // A root of its own each time: the process's one file watcher outlives each service.
    static int made = 0;
    const fs::path linked = folder / ("game-" + std::to_string(++made));
    fs::create_directories(linked);
    ASSERT_EQ(command({"link", "Game", linked.string()}), 0u) << json::to_json(last_answer);
    auto registry = store::load_registry(folder);
    ASSERT_TRUE(registry && !registry->file.workspaces.empty());
    workspace = registry->file.workspaces.back();
    root = workspace.root;
    std::ofstream(paths.plugin_token_file(workspace.id)) << plugin_token << "\n";
  }
  void TearDown() override {
    front.reset();
    Service::TearDown();
  }

  // A command run through the front end, in the workspace once it is linked; its exit code.
  std::uint64_t command(const std::vector<std::string>& argv) {
    json::Value::Array args(argv.begin(), argv.end());
    const json::Value request(
        json::Value::Object{{"id", ++next_id},
                            {"op", "command"},
                            {"argv", std::move(args)},
                            {"cwd", root.empty() ? folder.string() : root.string()},
                            {"env", json::Value::Object{{"NORVANE_PASSWORD", "correct horse battery"}}}});
    front->send(json::to_json(request));
    last_answer = front->next();
    const json::Value* data = last_answer.find("data");
    EXPECT_NE(data, nullptr) << json::to_json(last_answer);
    return data != nullptr && data->find("code") != nullptr ? *data->find("code")->if_u64() : 99;
  }

  // Lists a further workspace, first or last, whose token file holds `token`; the list as written.
  store::RegistryFile list_workspace(const std::string& id, const std::string& name, const std::string& token,
                                     bool first) {
    auto registry = store::load_registry(folder);
    EXPECT_TRUE(registry);
    store::WorkspaceEntry added = workspace;
    added.id = id;
    added.root = (folder / name).string();
    fs::create_directories(added.root);
    auto& list = registry->file.workspaces;
    list.insert(first ? list.begin() : list.end(), added);
    std::ofstream(folder / "workspaces.json") << json::to_json(registry->file);
    std::ofstream(paths.plugin_token_file(id)) << token << "\n";
    return registry->file;
  }
  static std::string plugin_hello(const std::string& token, std::string_view kind = "unreal",
                                  std::optional<int> release = 2) {
    json::Value::Object o{{"protocol", 1}, {"clientVersion", "1.4.0"}, {"clientKind", kind}, {"token", token}};
    if (release) o.emplace("pluginRelease", *release);
    return json::to_json(json::Value(std::move(o)));
  }
  Client plugin() {
    Client c = connect();
    c.send(plugin_hello(plugin_token));
    const json::Value welcome = c.next();
    EXPECT_EQ(welcome.find("ok") ? *welcome.find("ok")->if_bool() : false, true) << json::to_json(welcome);
    return c;
  }
  // The next line that is not an event.
  static json::Value reply(Client& c) {
    for (;;) {
      json::Value line = c.next();
      if (line.find("event") == nullptr) return line;
    }
  }
  // Waits for an event line for which `wanted` holds; false when the lines run out first.
  static bool event_seen(Client& c, const std::function<bool(const json::Value&)>& wanted) {
    for (int i = 0; i < 50; ++i) {
      json::Value line = c.next();
      if (line.is_null()) return false;
      if (line.find("event") != nullptr && wanted(line)) return true;
    }
    return false;
  }
  static bool plain_state_changed(const json::Value& line) {
    return line == json::parse_value(R"({"event":"stateChanged"})").value();
  }
  json::Value ask(Client& c, const std::string& request) {
    c.send(request);
    return reply(c);
  }

  std::unique_ptr<testserver::harness::TestServer> server;
  std::unique_ptr<Client> front;
  store::WorkspaceEntry workspace;
  fs::path root;
  std::int64_t next_id = 100;
  json::Value last_answer;  // of the latest command
  const std::string plugin_token = std::string(32, 'a') + std::string(32, 'b');
};

TEST_F(Plugins, TheHandshakeNeedsTheWorkspacesTokenAndARecentEnoughPlugin) {
  const std::string unreadable = "this plugin's hello couldn't be read; update the plugin.";
  const std::string too_old = "this plugin is older than this Norvane supports; update the plugin.";
  const std::string rejected = "handshake token rejected; re-run the bootstrap command to read the current token.";
  struct Case {
    std::string first, error;  // no error: accepted
  };
  for (const Case& c : {
           Case{plugin_hello(plugin_token), ""},
           Case{plugin_hello(plugin_token, "unity", 3), ""},
           Case{plugin_hello(plugin_token, "vim", 1), ""},
           Case{plugin_hello(plugin_token, "unreal", 1), too_old},
           Case{plugin_hello(plugin_token, "vim", std::nullopt), too_old},
           Case{plugin_hello(std::string(64, 'c')), rejected},
           Case{plugin_hello(plugin_token.substr(1)), rejected},
           Case{R"({"protocol":1,"clientKind":"unreal"})", unreadable},
           Case{R"({"token":"x",)" + plugin_hello(plugin_token).substr(1), unreadable},
           Case{R"({"protocol":3,"token":")" + plugin_token + R"(","pluginRelease":2})",
                "this client speaks a protocol this daemon doesn't; update Norvane."},
       }) {
    Client client = connect();
    client.send(c.first);
    const json::Value answer = client.next();
    EXPECT_EQ(*answer.find("protocol")->if_u64(), 1u) << c.first;
    if (c.error.empty()) {
      EXPECT_EQ(answer, json::Value(json::Value::Object{{"ok", true},
                                                        {"protocol", 1},
                                                        {"daemonVersion", "0.5.1"},
                                                        {"workspace", root.string()},
                                                        {"project", "Game"},
                                                        {"host", server->http_origin()},
                                                        {"user", workspace.handle}}))
          << c.first;
      client.send(R"({"id":1,"op":"ping"})");
      EXPECT_EQ(reply(client), json::parse_value(R"({"id":1,"ok":true,"data":{"pong":true}})").value());
      continue;
    }
    ASSERT_NE(answer.find("error"), nullptr) << c.first;
    EXPECT_EQ(*answer.find("error")->if_string(), c.error) << c.first;
    EXPECT_EQ(*answer.find("daemonVersion")->if_string(), "0.5.1");
    EXPECT_TRUE(client.ended()) << c.first;
  }
}

TEST_F(Plugins, TheTokenNamesTheFirstListedWorkspaceThatHoldsIt) {
  store::RegistryFile file = list_workspace("fedcba9876543210", "twin", plugin_token, true);
  const store::WorkspaceEntry twin = file.workspaces.front();
  const auto hello_answer = [&] {
    Client c = connect();
    c.send(plugin_hello(plugin_token));
    return c.next();
  };
  EXPECT_EQ(*hello_answer().find("workspace")->if_string(), twin.root);
  // A workspace taken off the list is refused though its token file is still there.
  file.workspaces.resize(1);
  fs::remove(paths.plugin_token_file(twin.id));
  std::ofstream(folder / "workspaces.json") << json::to_json(file);
  EXPECT_EQ(*hello_answer().find("error")->if_string(),
            "handshake token rejected; re-run the bootstrap command to read the current token.");
}

TEST_F(Plugins, RequestsAnswerFromTheWorkspacesStates) {
  std::ofstream(root / "notes.txt") << "hello";
  ASSERT_EQ(command({"add", "notes.txt"}), 0u);
  ASSERT_EQ(command({"submit", "-m", "Notes"}), 0u);
  std::ofstream(root / "draft.txt") << "later";
  ASSERT_EQ(command({"add", "draft.txt"}), 0u);
  std::ofstream(root / "stray.txt") << "mine";

  Client client = plugin();
  const json::Value refreshed = ask(client, R"({"id":1,"op":"refresh","wait":true})");
  EXPECT_EQ(refreshed,
            json::parse_value(R"({"id":1,"ok":true,"data":{"started":true,"completed":true,"error":null}})").value());
  EXPECT_TRUE(event_seen(client, plain_state_changed));

  const json::Value status = ask(client, R"({"id":2,"op":"status"})");
  ASSERT_EQ(*status.find("ok")->if_bool(), true) << json::to_json(status);
  const json::Value& data = *status.find("data");
  EXPECT_EQ(*data.find("project")->if_string(), "Game");
  EXPECT_EQ(*data.find("workspace")->if_string(), root.string());
  EXPECT_EQ(*data.find("configDir")->if_string(), folder.string());
  EXPECT_EQ(*data.find("daemonVersion")->if_string(), "0.5.1");
  EXPECT_EQ(*data.find("clients")->if_u64(), 1u);
  EXPECT_EQ(*data.find("populated")->if_bool(), true);
  EXPECT_EQ(*data.find("pendingSubmitCount")->if_u64(), 1u);
  EXPECT_EQ(*data.find("signedIn")->if_bool(), true);
  EXPECT_TRUE(data.find("lastError")->is_null());
  EXPECT_EQ(*data.find("leasesAgeSeconds")->if_u64(), 0u);

  const json::Value states =
      ask(client, R"({"id":3,"op":"states","paths":["notes.txt","draft.txt","stray.txt","nowhere.txt","notes.txt"]})");
  ASSERT_EQ(*states.find("ok")->if_bool(), true) << json::to_json(states);
  const json::Value& by_path = *states.find("data")->find("states");
  EXPECT_EQ(by_path.if_object()->size(), 4u);
  EXPECT_EQ(*by_path.find("notes.txt")->find("status")->if_string(), "upToDate");
  EXPECT_EQ(*by_path.find("draft.txt")->find("status")->if_string(), "markedForAdd");
  EXPECT_EQ(*by_path.find("stray.txt")->find("status")->if_string(), "notAdded");
  EXPECT_EQ(*by_path.find("nowhere.txt")->find("status")->if_string(), "unknown");
  EXPECT_EQ(*states.find("data")->find("signedIn")->if_bool(), true);

  // Lines that aren't plug-in requests are answered by id, or 0 when it can't be read.
  const json::Value unknown_op = ask(client, R"({"id":7,"op":"frob"})");
  EXPECT_EQ(*unknown_op.find("id")->as_i64(), 7);
  EXPECT_EQ(*unknown_op.find("ok")->if_bool(), false);
  EXPECT_TRUE(unknown_op.find("error")->if_string()->starts_with("unsupported request: "));
  const json::Value not_json = ask(client, "not json");
  EXPECT_EQ(*not_json.find("id")->as_i64(), 0);
  EXPECT_TRUE(not_json.find("error")->if_string()->starts_with("unsupported request: "));
  const json::Value no_paths = ask(client, R"({"id":8,"op":"states"})");
  EXPECT_EQ(*no_paths.find("ok")->if_bool(), false);

  // A refresh not waited for answers at once; its event reaches every plug-in of the workspace.
  Client other = plugin();
  EXPECT_EQ(*ask(other, R"({"id":1,"op":"status"})").find("data")->find("clients")->if_u64(), 2u);
  EXPECT_EQ(ask(client, R"({"id":9,"op":"refresh"})"),
            json::parse_value(R"({"id":9,"ok":true,"data":{"started":true,"completed":false}})").value());
  EXPECT_TRUE(event_seen(client, plain_state_changed));
  EXPECT_TRUE(event_seen(other, plain_state_changed));
}

// A file the workspace got once is known while its base still holds it, even when the server's list and
// the disk no longer do: the plug-in hears "upToDate", not "unknown".
TEST_F(Plugins, StatesCountAPathOnlyInTheBaseAsKnown) {
  std::ofstream(root / "notes.txt") << "hello";
  ASSERT_EQ(command({"add", "notes.txt"}), 0u);
  ASSERT_EQ(command({"submit", "-m", "Notes"}), 0u);
  Client client = plugin();
  ASSERT_EQ(*ask(client, R"({"id":1,"op":"refresh","wait":true})").find("ok")->if_bool(), true);

  // From now on the server answers every look with a fresh list at its current position that leaves
  // the file out: the workspace's sync loop, woken by the submit, may look too, and whichever looks
  // first, every later look sees the same list. It comes while the file is still on disk: a refresh
  // that saw the file gone against the old list would mark it deleted, and the new list would then
  // settle that delete, base and all.
  const auto head =
      server->control("POST", "/_control/files/projects/" + workspace.projectId, nlohmann::json::object());
  ASSERT_EQ(head.status, 200);
  const auto position = head.json();
  ASSERT_TRUE(server->add_fault({{"method", "GET"},
                                 {"path", "/api/projects/{project}/feed"},
                                 {"body", {{"snapshot", true}, {"cursor", position["cursor"]}}},
                                 {"count", 0}}));
  ASSERT_TRUE(server->add_fault(
      {{"method", "GET"},
       {"path", "/api/projects/{project}/tree"},
       {"body", {{"cursor", position["cursor"]}, {"files", nlohmann::json::array()}, {"epoch", position["epoch"]}}},
       {"count", 0}}));
  ASSERT_EQ(*ask(client, R"({"id":2,"op":"refresh","wait":true})").find("ok")->if_bool(), true);
  const auto faults = server->control("GET", "/_control/faults").json();
  ASSERT_EQ(faults["faults"].size(), 2u) << faults.dump();
  for (const auto& f : faults["faults"]) ASSERT_GT(f.value("hits", 0), 0) << faults.dump();
  fs::remove(root / "notes.txt");
  ASSERT_EQ(*ask(client, R"({"id":3,"op":"refresh","wait":true})").find("ok")->if_bool(), true);

  const json::Value states = ask(client, R"({"id":4,"op":"states","paths":["notes.txt","nowhere.txt"]})");
  ASSERT_EQ(*states.find("ok")->if_bool(), true) << json::to_json(states);
  const json::Value& by_path = *states.find("data")->find("states");
  EXPECT_EQ(*by_path.find("notes.txt")->find("status")->if_string(), "upToDate") << json::to_json(states);
  EXPECT_EQ(*by_path.find("nowhere.txt")->find("status")->if_string(), "unknown");
}

// A tree reply goes out over the socket byte for byte as the reply of its value, each time, and the
// lines after it are read as their own.
TEST_F(Plugins, TreeRepliesArriveWholeOverTheSocket) {
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) std::ofstream(root / ("file-" + std::to_string(i) + ".txt")) << i;
  const std::string request = R"(,"op":"tree","workspace":)" + json::to_json(root.string()) + "}";
  std::optional<std::string> first;
  for (const int id : {1, 2}) {
    front->send(R"({"id":)" + std::to_string(id) + request);
    std::string line;
    do {
      ASSERT_EQ(front->reader.read_line(line, kLineWait), client::LineReader::Status::line);
    } while (line.find(R"({"event":)") == 0);
    auto value = json::parse_value(line);
    ASSERT_TRUE(value) << line.substr(0, 200);
    EXPECT_EQ(json::to_json(*value), line);
    EXPECT_EQ(*value->find("id")->as_i64(), id);
    EXPECT_EQ(value->find("data")->find("files")->if_array()->size(), std::size_t(kFiles));
    value->if_object()->erase("id");
    if (first)
      EXPECT_EQ(json::to_json(*value), *first);
    else
      first = json::to_json(*value);
  }
  EXPECT_EQ(command({"status"}), 0u);
}

// Until the workspace's first refresh has finished there is no state view: the status says it isn't
// populated and counts nothing pending, although the changelist holds an add, and every path is unknown.
TEST_F(Plugins, StatusBeforeTheFirstRefreshHasNoStates) {
  std::ofstream(root / "draft.txt") << "later";
  {
    // Marked for add by a process of its own, so the service hasn't opened the workspace yet.
    auto own = store::Store::open(folder);
    ASSERT_TRUE(own);
    auto added =
        async::block_on(exec::run({"add", "draft.txt"}, root.string(), {{"NORVANE_PASSWORD", "correct horse battery"}},
                                  exec::client_state(*own, workspace::cached_server_side)));
    ASSERT_EQ(added.code, 0) << added.serialize();
  }
  // A command holds the workspace's lock while the server keeps its file list back, so the refresh
  // the plug-in's arrival starts can't finish.
  for (const char* path : {"/api/projects/{project}/tree", "/api/projects/{project}/feed"}) {
    auto fault = server->add_fault({{"method", "GET"}, {"path", path}, {"hold", true}, {"count", 100}});
    ASSERT_TRUE(fault) << fault.error();
  }
  front->send(json::to_json(
      json::Value(json::Value::Object{{"id", ++next_id},
                                      {"op", "command"},
                                      {"argv", json::Value::Array{json::Value("delete"), json::Value("nowhere.txt")}},
                                      {"cwd", root.string()},
                                      {"env", json::Value::Object{}}})));
  const auto taken = [&] {
    auto listed = server->control("GET", "/_control/faults").json();
    for (const auto& f : listed["faults"])
      if (f.value("hits", 0) > 0) return true;
    return false;
  };
  for (int i = 0; i < 6000 && !taken(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(taken());
  Client client = plugin();
  const json::Value status = ask(client, R"({"id":1,"op":"status"})");
  ASSERT_EQ(*status.find("ok")->if_bool(), true) << json::to_json(status);
  const json::Value& data = *status.find("data");
  EXPECT_EQ(*data.find("populated")->if_bool(), false) << json::to_json(status);
  EXPECT_EQ(*data.find("pendingSubmitCount")->if_u64(), 0u);
  EXPECT_EQ(*data.find("leasesAgeSeconds")->if_u64(), 0u);
  EXPECT_EQ(*data.find("clients")->if_u64(), 1u);
  EXPECT_TRUE(data.find("lastError")->is_null());
  const json::Value states = ask(client, R"({"id":2,"op":"states","paths":["draft.txt"]})");
  EXPECT_EQ(*states.find("data")->find("states")->find("draft.txt")->find("status")->if_string(), "unknown")
      << json::to_json(states);

  // Released, the command ends and the refresh completes; the view appears.
  ASSERT_TRUE(server->clear_faults());
  EXPECT_EQ(*reply(*front).find("data")->find("code")->if_u64(), 1u);
  ASSERT_EQ(*ask(client, R"({"id":3,"op":"refresh","wait":true})").find("ok")->if_bool(), true);
  const json::Value after = ask(client, R"({"id":4,"op":"status"})");
  EXPECT_EQ(*after.find("data")->find("populated")->if_bool(), true) << json::to_json(after);
  EXPECT_EQ(*after.find("data")->find("pendingSubmitCount")->if_u64(), 1u);
}

TEST_F(Plugins, AWorkspaceThatCantBeOpenedRefusesEveryRequest) {
  // A second workspace whose state database is damaged: its plug-in is let in, its requests are not.
  const std::string token(64, 'd');
  const store::WorkspaceEntry broken = list_workspace("0123456789abcdef", "broken", token, false).workspaces.back();
  fs::create_directories(folder / "workspaces" / broken.id);
  std::ofstream(folder / "workspaces" / broken.id / "state.db") << std::string(4096, 'x');
  Client client = connect();
  client.send(plugin_hello(token));
  EXPECT_EQ(*client.next().find("workspace")->if_string(), broken.root);
  for (const std::string op : {"ping", "status", "refresh"})
    EXPECT_EQ(ask(client, R"({"id":10,"op":")" + op + R"("})"),
              json::parse_value(R"({"id":10,"ok":false,"error":"the workspace can't be opened"})").value())
        << op;
}

// A front end's subscription opens the workspaces it covers: a new file then reaches it as an event
// without any other request having opened the workspace.
class Subscribed : public Plugins {
 protected:
  // Subscribes to the workspace; true once the refresh that opening it starts has sent workspaceChanged.
  // The subscription counts before the workspace opens, so that event may come before the reply or after.
  bool subscribe(Client& c) {
    json::Value::Array only{json::Value(root.string())};
    c.send(json::to_json(
        json::Value(json::Value::Object{{"id", 1}, {"op", "subscribe"}, {"workspaces", std::move(only)}})));
    const json::Value answer = c.reply(1);
    if (answer.is_null()) return false;
    EXPECT_EQ(json::to_json(answer), R"({"data":{},"id":1,"ok":true})");
    const bool changed = std::ranges::any_of(c.early, workspace_changed);
    c.early.clear();
    return changed || event_seen(c, workspace_changed);
  }
  static bool workspace_changed(const json::Value& line) {
    return *line.find("event")->if_string() == "workspaceChanged";
  }
};

TEST_F(Subscribed, ASubscriptionOpensTheWorkspacesItCoversSoTheirChangesArrive) {
  Client watcher = greeted();
  // The first refresh after opening names no paths.
  ASSERT_TRUE(subscribe(watcher));
  std::ofstream(root / "arrived.txt") << "new";
  EXPECT_TRUE(event_seen(watcher, [&](const json::Value& line) {
    const json::Value* paths = line.find("paths");
    return *line.find("event")->if_string() == "workspaceChanged" && paths != nullptr &&
           json::to_json(*paths).find("arrived.txt") != std::string::npos;
  }));
}

// A service that stops takes its folders off the process's file watcher: a later service in this
// process watching the same folder, deleted and made again meanwhile, still hears of its changes.
TEST_F(Subscribed, AStoppedServiceLeavesNoFolderWatchedSoALaterOneSeesAFolderMadeAgain) {
  const std::size_t registered = fswatch::registration_count();
  {
    Client watcher = greeted();
    ASSERT_TRUE(subscribe(watcher));
    EXPECT_EQ(fswatch::registration_count(), registered + 1);
    front.reset();
    stop();
    EXPECT_EQ(running.get(), 0);
    slot.lock.reset();  // as when its process ends: the lock is free for the next service
  }
  EXPECT_EQ(fswatch::registration_count(), registered);

  fs::remove_all(root);
  fs::create_directories(root);
  ServeConfig config = short_config();
  config.idle_exit = 60s;
  start(config);
  Client watcher = greeted();
  ASSERT_TRUE(subscribe(watcher));
  std::ofstream(root / "again.txt") << "new";
  EXPECT_TRUE(event_seen(watcher, [&](const json::Value& line) {
    const json::Value* paths = line.find("paths");
    return *line.find("event")->if_string() == "workspaceChanged" && paths != nullptr &&
           json::to_json(*paths).find("again.txt") != std::string::npos;
  }));
}

TEST_F(Plugins, AnEditInTheOpenWorkspaceSendsStateChanged) {
  std::ofstream(root / "notes.txt") << "hello";
  ASSERT_EQ(command({"add", "notes.txt"}), 0u);
  ASSERT_EQ(command({"submit", "-m", "Notes"}), 0u);
  Client client = plugin();
  ASSERT_EQ(*ask(client, R"({"id":1,"op":"refresh","wait":true})").find("ok")->if_bool(), true);
  fs::permissions(root / "notes.txt", fs::perms::owner_write, fs::perm_options::add);
  std::ofstream(root / "notes.txt") << "hello again";
  EXPECT_TRUE(event_seen(client, [](const json::Value& line) {
    return line == json::parse_value(R"({"event":"stateChanged","paths":["notes.txt"]})").value();
  }));
  const json::Value states = ask(client, R"({"id":2,"op":"states","paths":["notes.txt"]})");
  EXPECT_EQ(*states.find("data")->find("states")->find("notes.txt")->find("status")->if_string(), "modified");
}

// A sign-in or sign-out run as a command reaches the editor plug-ins of that server's workspaces as well.
TEST_F(Plugins, ASignInChangeRunAsACommandReachesTheWorkspacesPlugins) {
  Client client = plugin();
  ASSERT_EQ(*ask(client, R"({"id":1,"op":"ping"})").find("ok")->if_bool(), true);
  struct Case {
    std::vector<std::string> argv;
    bool signed_in;
  };
  for (const Case& c :
       {Case{{"logout"}, false}, Case{{"login", "--server", server->http_origin(), "--user", "boss"}, true}}) {
    ASSERT_EQ(command(c.argv), 0u) << c.argv.front();
    EXPECT_TRUE(event_seen(client, [&](const json::Value& line) {
      return line == json::Value(json::Value::Object{{"event", "authChanged"}, {"signedIn", c.signed_in}});
    })) << c.argv.front();
  }
}

// A command changes what the open workspace's files are without any file changing (an add is only
// noted): the workspace looks again at once, and its plug-ins hear which path changed.
TEST_F(Plugins, ACommandMakesTheOpenWorkspaceLookAgain) {
  std::ofstream(root / "draft.txt") << "later";
  Client client = plugin();
  ASSERT_EQ(*ask(client, R"({"id":1,"op":"refresh","wait":true})").find("ok")->if_bool(), true);
  ASSERT_TRUE(event_seen(client, plain_state_changed));
  ASSERT_EQ(command({"add", "draft.txt"}), 0u);
  EXPECT_TRUE(event_seen(client, [](const json::Value& line) {
    return line == json::parse_value(R"({"event":"stateChanged","paths":["draft.txt"]})").value();
  }));
  const json::Value states = ask(client, R"({"id":2,"op":"states","paths":["draft.txt"]})");
  EXPECT_EQ(*states.find("data")->find("states")->find("draft.txt")->find("status")->if_string(), "markedForAdd");
}

// A command that takes a workspace off the list (its project linked to another folder) closes it: its
// folder is watched no more.
TEST_F(Plugins, AWorkspaceACommandTakesOffTheListIsClosed) {
  const std::size_t before = fswatch::registration_count();
  Client client = plugin();
  ASSERT_EQ(*ask(client, R"({"id":1,"op":"refresh","wait":true})").find("ok")->if_bool(), true);
  ASSERT_TRUE(registrations_become(before + 1));
  ASSERT_EQ(command({"link", "Game", (folder / "elsewhere").string()}), 0u);
  EXPECT_TRUE(registrations_become(before));
}

// A plug-in that stays connected while a command takes its workspace off the list (its project linked
// to another folder) doesn't open the old workspace again: its old folder stays unwatched and its
// requests are refused.
TEST_F(Plugins, APluginOfAWorkspaceTakenOffTheListDoesNotOpenItAgain) {
  const std::size_t before = fswatch::registration_count();
  Client client = plugin();
  ASSERT_EQ(*ask(client, R"({"id":1,"op":"refresh","wait":true})").find("ok")->if_bool(), true);
  ASSERT_TRUE(registrations_become(before + 1));
  ASSERT_EQ(command({"link", "Game", (folder / "elsewhere").string()}), 0u);
  ASSERT_TRUE(registrations_become(before));
  for (const std::string request : {R"({"id":2,"op":"states","paths":["a.txt"]})", R"({"id":2,"op":"status"})"})
    EXPECT_EQ(json::to_json(ask(client, request)), R"({"error":"the workspace can't be opened","id":2,"ok":false})")
        << request;
  EXPECT_EQ(fswatch::registration_count(), before);
}

TEST_F(Plugins, AWaitedRefreshThatFailsSaysWhyAndSendsNoEvent) {
  Client client = plugin();
  Client other = plugin();
  ASSERT_EQ(*ask(client, R"({"id":1,"op":"refresh","wait":true})").find("ok")->if_bool(), true);
  ASSERT_TRUE(event_seen(other, plain_state_changed));
  // Whatever the opening's own refresh announced is read before the failure.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(*ask(other, R"({"id":2,"op":"ping"})").find("ok")->if_bool(), true);
  fs::remove_all(root);
  const json::Value refreshed = ask(client, R"({"id":2,"op":"refresh","wait":true})");
  ASSERT_EQ(*refreshed.find("ok")->if_bool(), true) << json::to_json(refreshed);
  const json::Value& data = *refreshed.find("data");
  EXPECT_EQ(*data.find("started")->if_bool(), true);
  EXPECT_EQ(*data.find("completed")->if_bool(), true);
  ASSERT_NE(data.find("error")->if_string(), nullptr) << json::to_json(refreshed);
  EXPECT_FALSE(data.find("error")->if_string()->empty());
  const json::Value status = ask(client, R"({"id":3,"op":"status"})");
  EXPECT_EQ(*status.find("data")->find("lastError"), *data.find("error"));
  // The other plug-in hears nothing of it: its next line answers its own ping.
  other.send(R"({"id":4,"op":"ping"})");
  const json::Value next = other.next();
  EXPECT_EQ(next, json::parse_value(R"({"id":4,"ok":true,"data":{"pong":true}})").value()) << json::to_json(next);
}

// The next `transfer` event a subscribed front end is sent; null when the lines run out first.
json::Value next_transfer(Client& c) {
  for (int i = 0; i < 200; ++i) {
    json::Value line = c.event();
    if (line.is_null()) return line;
    const auto* name = line.find("event");
    if (name && name->if_string() && *name->if_string() == "transfer") return line;
  }
  return json::Value();
}

std::string text_of(const json::Value& v, const char* key) {
  const auto* found = v.find(key);
  return found && found->if_string() ? *found->if_string() : std::string();
}

std::uint64_t number_of(const json::Value& v, const char* key) {
  const auto* found = v.find(key);
  return found && found->if_u64() ? *found->if_u64() : UINT64_MAX;
}

// A workspace's submit and pull, run by the service, report each file to its transfer table: a front
// end follows them, lists the held pull's files and cancels one of them, which stops that file alone.
TEST_F(Plugins, AWorkspacesFilesGoThroughTheTransferTable) {
  Client watcher = greeted();
  watcher.send(R"({"id":1,"op":"subscribe","workspaces":null})");
  ASSERT_EQ(*watcher.reply(1).find("ok")->if_bool(), true);
  const std::map<std::string, std::string> files{{"a.txt", "alpha"}, {"b.bin", std::string(3000, 'b')}};
  for (const auto& [path, bytes] : files) std::ofstream(root / path, std::ios::binary) << bytes;
  ASSERT_EQ(command({"add"}), 0u);
  ASSERT_EQ(command({"submit", "-m", "Two files"}), 0u);
  std::map<std::string, json::Value> uploaded;
  while (uploaded.size() < files.size()) {
    json::Value e = next_transfer(watcher);
    ASSERT_FALSE(e.is_null()) << "the uploads' last reports never came";
    EXPECT_EQ(text_of(e, "kind"), "upload") << json::to_json(e);
    if (*e.find("done")->if_bool()) uploaded[text_of(e, "path")] = e;
  }
  for (const auto& [path, bytes] : files) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(uploaded.contains(path));
    EXPECT_EQ(uploaded[path].find("error"), nullptr) << json::to_json(uploaded[path]);
    EXPECT_EQ(number_of(uploaded[path], "bytes"), bytes.size());
    EXPECT_EQ(number_of(uploaded[path], "total"), bytes.size());
  }

  // A second folder of the project pulls both files; the chunks' fetch is held until released.
  const fs::path second = folder / "second";
  fs::create_directories(second);
  ASSERT_EQ(command({"link", "Game", second.string()}), 0u);
  ASSERT_TRUE(server->add_fault({{"method", "POST"}, {"path", "/api/projects/{p}/chunks/fetch"}, {"hold", true}}));
  Client puller = greeted();
  puller.send(json::to_json(
      json::Value(json::Value::Object{{"id", 7},
                                      {"op", "command"},
                                      {"argv", json::Value::Array{"pull"}},
                                      {"cwd", second.string()},
                                      {"env", json::Value::Object{{"NORVANE_PASSWORD", "correct horse battery"}}}})));
  std::map<std::string, std::string> ids;
  while (ids.size() < files.size()) {
    json::Value e = next_transfer(watcher);
    ASSERT_FALSE(e.is_null()) << "the pull's files never began";
    ASSERT_EQ(text_of(e, "kind"), "download") << json::to_json(e);
    EXPECT_EQ(*e.find("done")->if_bool(), false) << json::to_json(e);
    ids[text_of(e, "path")] = text_of(e, "id");
  }
  watcher.send(R"({"id":2,"op":"transfers"})");
  const json::Value listed = watcher.reply(2);
  const auto* active = listed.find("data") ? listed.find("data")->find("active") : nullptr;
  ASSERT_TRUE(active && active->if_array()) << json::to_json(listed);
  ASSERT_EQ(active->if_array()->size(), files.size()) << json::to_json(listed);
  for (const auto& entry : *active->if_array()) {
    const std::string path = text_of(entry, "path");
    ASSERT_TRUE(files.contains(path)) << json::to_json(entry);
    EXPECT_EQ(text_of(entry, "id"), ids[path]);
    EXPECT_EQ(text_of(entry, "kind"), "download");
    EXPECT_EQ(number_of(entry, "total"), files.at(path).size());
    EXPECT_EQ(number_of(entry, "bytes"), 0u);
  }
  watcher.send(R"({"id":3,"op":"cancel","transfer":")" + ids["a.txt"] + R"("})");
  EXPECT_EQ(*watcher.reply(3).find("ok")->if_bool(), true);
  ASSERT_TRUE(server->clear_faults());

  std::map<std::string, json::Value> pulled;
  while (pulled.size() < files.size()) {
    json::Value e = next_transfer(watcher);
    ASSERT_FALSE(e.is_null()) << "the pull's last reports never came";
    if (*e.find("done")->if_bool()) pulled[text_of(e, "path")] = e;
  }
  EXPECT_EQ(text_of(pulled["a.txt"], "error"), "cancelled") << json::to_json(pulled["a.txt"]);
  EXPECT_EQ(pulled["b.bin"].find("error"), nullptr) << json::to_json(pulled["b.bin"]);
  EXPECT_EQ(number_of(pulled["b.bin"], "bytes"), 3000u);
  const json::Value answer = puller.reply(7);
  const auto* data = answer.find("data");
  ASSERT_TRUE(data && data->find("code")) << json::to_json(answer);
  EXPECT_NE(*data->find("code")->if_u64(), 0u) << json::to_json(answer);
  EXPECT_FALSE(fs::exists(second / "a.txt"));
  std::ifstream in(second / "b.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), files.at("b.bin"));

  watcher.send(R"({"id":4,"op":"transfers"})");
  EXPECT_EQ(json::to_json(*watcher.reply(4).find("data")), R"({"active":[]})");
}

TEST_F(Plugins, ShutdownClosesTheWorkspacesPluginsOnly) {
  Client asking = plugin();
  Client second = plugin();
  Client third = plugin();
  asking.send(R"({"id":5,"op":"shutdown"})");
  EXPECT_EQ(reply(asking), json::parse_value(R"({"id":5,"ok":true})").value());
  // The opening's refresh may still announce itself between the reply and the end.
  EXPECT_TRUE(asking.ended_after_events());
  for (Client* c : {&second, &third}) {
    EXPECT_TRUE(event_seen(*c, [](const json::Value& line) {
      return line ==
             json::parse_value(R"({"event":"goingAway","reason":"a client of this workspace asked it to shut down"})")
                 .value();
    }));
    EXPECT_TRUE(c->ended());
  }
  front->send(R"({"id":1,"op":"welcome"})");
  EXPECT_EQ(*front->next().find("ok")->if_bool(), true);
  EXPECT_EQ(running.wait_for(0ms), std::future_status::timeout);
}

// A plug-in's odd request lines: each answered under the id the line still shows, in the order sent.
TEST_F(Plugins, OddRequestLinesAreAnsweredInOrderUnderTheirId) {
  Client c = plugin();
  struct Case {
    std::string line;
    std::int64_t id;
    bool ok;
  };
  const std::vector<Case> cases{
      {"", 0, false},
      {"not json", 0, false},
      {R"({"id":1.5,"op":"ping"})", 0, false},
      {R"({"id":-2,"op":"nope"})", -2, false},
      {R"({"id":9223372036854775808,"op":"ping"})", 0, false},
      {R"({"id":-9223372036854775808,"op":"ping"})", std::numeric_limits<std::int64_t>::min(), true},
      {R"({"id":3,"op":"ping","op":"ping"})", 3, false},
      {R"({"id":4,"op":"ping","extra":{"a":[1]}})", 4, true},
      {R"({"id":5,"op":"ping"} {})", 0, false},
      {R"({"id":6,"op":"states"})", 6, false},
      {R"({"id":7,"op":"states","paths":[1]})", 7, false},
      {R"({"id":8,"op":"states","paths":["a","a","../../x","/etc/passwd",""]})", 8, true},
      {R"({"id":9,"op":"refresh","wait":"yes"})", 9, false},
      {R"({"id":10,"op":0})", 10, false},
      {R"({"id":11,"op":"status"})", 11, true},
  };
  std::string burst;
  for (const Case& k : cases) burst += k.line + "\n";
  ASSERT_FALSE(c.writer.write_all(burst));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    const json::Value answer = reply(c);
    ASSERT_TRUE(answer.if_object()) << "no reply";
    EXPECT_EQ(answer.find("id")->as_i64(), k.id) << json::to_json(answer);
    EXPECT_EQ(*answer.find("ok")->if_bool(), k.ok) << json::to_json(answer);
  }
  // Bytes that are no UTF-8 end this plug-in's connection only.
  Client other = plugin();
  c.send("{\"id\":12,\"op\":\"ping\",\"x\":\"\xc0\xaf\"}");
  EXPECT_TRUE(c.ended_after_events());
  EXPECT_EQ(*ask(other, R"({"id":13,"op":"ping"})").find("ok")->if_bool(), true);
}

// A plug-in gone in the middle of a waited refresh, and lines after a shutdown, leave the workspace
// served for the plug-ins that come next.
TEST_F(Plugins, RequestsAfterShutdownAndAPluginLeavingMidRefresh) {
  {
    Client leaving = plugin();
    leaving.send(R"({"id":1,"op":"refresh","wait":true})");
  }
  Client asking = plugin();
  Client other = plugin();
  asking.send(R"({"id":5,"op":"shutdown"})"
              "\n"
              R"({"id":6,"op":"ping"})");
  EXPECT_EQ(reply(asking), json::parse_value(R"({"id":5,"ok":true})").value());
  // The request after the shutdown goes unanswered: the connection closes after the reply before it
  // (the leaving plug-in's refresh may still announce itself in between).
  EXPECT_TRUE(asking.ended_after_events());
  EXPECT_TRUE(event_seen(other, [](const json::Value& line) { return line.find("reason") != nullptr; }));
  EXPECT_TRUE(other.ended());
  Client later = plugin();
  EXPECT_EQ(*ask(later, R"({"id":7,"op":"ping"})").find("ok")->if_bool(), true);
  front->send(R"({"id":1,"op":"welcome"})");
  EXPECT_EQ(*front->next().find("ok")->if_bool(), true);
}

// Names on disk that are no UTF-8 never reach a line: every reply and event still reads as text.
TEST_F(Plugins, AFileNamedInBytesThatAreNoTextKeepsTheConnections) {
  std::ofstream(root / "ok.txt") << "x";
  std::ofstream(root / std::string("bad\xff.txt")) << "y";
  fs::create_directories(root / std::string("dir\xfe"));
  std::ofstream(root / std::string("dir\xfe") / "in.txt") << "z";
  Client c = plugin();
  for (const auto& argv : std::vector<std::vector<std::string>>{{"status"}, {"add", "."}, {"status"}, {"locks"}}) {
    SCOPED_TRACE(argv.front());
    (void)command(argv);
  }
  const std::string w = store::path_text(root);
  for (const std::string& line :
       {R"({"id":2,"op":"tree","workspace":")" + w + R"("})", R"({"id":3,"op":"refresh","workspace":")" + w + R"("})",
        R"({"id":4,"op":"list","workspace":")" + w + R"(","path":""})",
        R"({"id":5,"op":"submitPreview","workspace":")" + w + R"("})",
        R"({"id":6,"op":"health","workspace":")" + w + R"("})"}) {
    SCOPED_TRACE(line);
    front->send(line);
    const auto id = *json::parse_value(line)->find("id")->if_u64();
    EXPECT_TRUE(front->reply(id).if_object());
  }
  EXPECT_EQ(*ask(c, R"({"id":7,"op":"refresh","wait":true})").find("ok")->if_bool(), true);
  EXPECT_EQ(*ask(c, R"({"id":8,"op":"status"})").find("ok")->if_bool(), true);
  EXPECT_EQ(*ask(c, R"({"id":9,"op":"states","paths":["ok.txt"]})").find("ok")->if_bool(), true);
  front->send(R"({"id":10,"op":"welcome"})");
  EXPECT_TRUE(front->reply(10).if_object());
  // Subscribed, an edit's event arrives whole.
  front->send(R"({"id":11,"op":"subscribe","workspaces":null})");
  EXPECT_TRUE(front->reply(11).if_object());
  std::ofstream(root / std::string("late\xff.txt")) << "w";
  std::ofstream(root / "ok.txt") << "changed";
  front->send(R"({"id":12,"op":"refresh","workspace":")" + w + R"("})");
  EXPECT_TRUE(front->reply(12).if_object());
  front->send(R"({"id":13,"op":"welcome"})");
  EXPECT_TRUE(front->reply(13).if_object());
}

// A server side whose first load fails deep inside, as running out of memory there would.
class ThrowingServer final : public workspace::ServerSide {
 public:
  async::Task<workspace::ServerViewCopy> read_view() override { co_return workspace::ServerViewCopy{}; }
  async::Task<std::expected<void, workspace::WorkspaceError>> server_tree() override {
    if (throws) throw std::bad_alloc();
    co_return std::expected<void, workspace::WorkspaceError>{};
  }
  async::Task<std::expected<std::vector<std::uint8_t>, workspace::WorkspaceError>> fetch_content(
      std::string, std::uint64_t) override {
    co_return std::vector<std::uint8_t>{};
  }
  bool throws = true;
};

// A server side whose first load waits on the server until let go, as a request the server holds.
class HeldServer final : public workspace::ServerSide {
 public:
  HeldServer(std::shared_ptr<std::atomic<bool>> asked, transfer::CancelToken answer)
      : asked_(std::move(asked)), answer_(std::move(answer)) {}
  async::Task<workspace::ServerViewCopy> read_view() override { co_return workspace::ServerViewCopy{}; }
  async::Task<std::expected<void, workspace::WorkspaceError>> server_tree() override {
    *asked_ = true;
    co_await answer_.wait();
    co_return std::unexpected(workspace::WorkspaceError{workspace::WorkspaceError::Message{"no answer"}});
  }
  async::Task<std::expected<std::vector<std::uint8_t>, workspace::WorkspaceError>> fetch_content(
      std::string, std::uint64_t) override {
    co_return std::vector<std::uint8_t>{};
  }

 private:
  std::shared_ptr<std::atomic<bool>> asked_;
  transfer::CancelToken answer_;
};

// A linked workspace whose server side throws from its first load, with one connection registered
// on a service of its own (no socket).
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testserver::harness::make_temp_dir("norvane-dispatch-");
    const fs::path settings = dir / "settings";
    fs::create_directories(settings);
    fs::create_directories(dir / "game");
    auto registry = store::load_registry(settings);
    ASSERT_TRUE(registry);
    auto linked = registry->upsert_workspace(dir / "game", "https://studio.example", "p1", "Game", "boss");
    ASSERT_TRUE(linked) << linked.error().text();
    entry = *linked;
    auto engine = engine::Engine::create(settings, [this](std::shared_ptr<store::Store>, const store::WorkspaceEntry&) {
      if (open_throws) throw std::bad_alloc();
      return [this](std::shared_ptr<local_db::StateDb>) -> std::shared_ptr<workspace::ServerSide> {
        if (held) return std::make_shared<HeldServer>(server_asked, server_answer);
        return std::make_shared<ThrowingServer>();
      };
    });
    ASSERT_TRUE(engine) << engine.error().text();
    service = std::make_shared<serve::Service>();
    service->core = std::make_shared<server::ServiceState>();
    service->core->engine = *engine;
  }
  void TearDown() override {
    server_answer.cancel();
    if (service) async::block_on(server::close_open_workspaces(service->core));
    if (id) service->core->remove_connection(*id);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Registers the connection: a front end's, or with `plugin_root` a plug-in's.
  void connect(std::optional<std::string> plugin_root = std::nullopt) {
    auto outbox = server::make_outbox();
    received.emplace(std::move(outbox.second));
    id =
        service->core->add_connection({std::move(plugin_root), server::Subscription{}, std::move(outbox.first), close});
  }
  // The one line the connection was sent, parsed; that nothing follows it is checked too.
  json::Value only_reply() {
    const auto reply = received->try_take();
    EXPECT_TRUE(reply) << "no reply";
    if (!reply) return json::Value();
    EXPECT_FALSE(received->try_take()) << "one reply only";
    return json::parse_value(*reply).value_or(json::Value());
  }

  bool open_throws = false;  // the workspace's opening fails deep inside
  bool held = false;         // the workspace's first load waits on the server until answered
  std::shared_ptr<std::atomic<bool>> server_asked = std::make_shared<std::atomic<bool>>(false);
  transfer::CancelToken server_answer;
  fs::path dir;
  store::WorkspaceEntry entry;
  std::shared_ptr<serve::Service> service;
  std::optional<server::OutboxReceiver> received;
  CancelToken close;
  std::optional<ConnectionId> id;
};

// A request whose handler throws still gets its one reply: the front end waits for that id otherwise,
// as the request task drops whatever reaches it.
TEST_F(Dispatch, ARequestWhoseHandlerThrowsIsAnsweredWithAFailure) {
  connect();
  const std::string line = json::to_json(
      json::Value(json::Value::Object{{"id", 7}, {"op", "refresh"}, {"workspace", store::path_text(entry.root)}}));
  EXPECT_NO_THROW(async::block_on(dispatch(service, *id, line, false)));
  const json::Value answer = only_reply();
  ASSERT_NE(answer.find("id"), nullptr);
  EXPECT_EQ(json::to_json(*answer.find("id")), "7");
  EXPECT_EQ(json::to_json(*answer.find("ok")), "false");
  ASSERT_NE(answer.find("error"), nullptr);
  EXPECT_TRUE(answer.find("error")->if_string()->starts_with("the Norvane daemon couldn't finish this request"));
}

// A command that ran but whose text can't be made (out of memory rendering a long listing) is still
// answered with its answer, and the empty text: the exception used to leave the request unanswered,
// so a front end asking for text waited for it forever.
TEST_F(Dispatch, ACommandWhoseTextRenderingThrowsIsStillAnswered) {
  connect();
  service->commands = requests::command_state(service->core->engine);
  service->render_text = [](const cli::Command&, const json::Value&) -> std::string { throw std::bad_alloc(); };
  const std::string line = json::to_json(json::Value(json::Value::Object{{"id", 5},
                                                                         {"op", "command"},
                                                                         {"argv", json::Value::Array{"workspace"}},
                                                                         {"cwd", store::path_text(entry.root)},
                                                                         {"env", json::Value::Object{}},
                                                                         {"text", true}}));
  EXPECT_NO_THROW(async::block_on(dispatch(service, *id, line, false)));
  const json::Value answer = only_reply();
  ASSERT_NE(answer.find("id"), nullptr) << json::to_json(answer);
  EXPECT_EQ(json::to_json(*answer.find("id")), "5");
  EXPECT_EQ(json::to_json(*answer.find("ok")), "true");
  ASSERT_NE(answer.find("data"), nullptr);
  EXPECT_EQ(json::to_json(*answer.find("data")->find("ok")), "true") << json::to_json(answer);
  ASSERT_NE(answer.find("text"), nullptr);
  EXPECT_EQ(json::to_json(*answer.find("text")), R"("")");
}

// A move whose work throws after the workspace list took the new root (the refresh at the folder the
// user moved runs out of memory) is answered, and subscribers still get the list anew: the exception
// used to skip that event, so a desktop went on showing the workspace at a root no longer linked.
TEST_F(Dispatch, AMoveWhoseWorkThrowsStillSendsTheWorkspaceList) {
  connect();
  service->core->registry.set_subscription(*id, server::Subscription::from_request(json::Value()));
  const fs::path moved = dir / "moved";
  fs::rename(dir / "game", moved);
  const std::string line = json::to_json(json::Value(json::Value::Object{{"id", 6},
                                                                         {"op", "moveWorkspace"},
                                                                         {"workspace", store::path_text(entry.root)},
                                                                         {"to", store::path_text(moved)}}));
  EXPECT_NO_THROW(async::block_on(dispatch(service, *id, line, false)));
  std::vector<json::Value> lines;
  while (auto next = received->try_take()) lines.push_back(json::parse_value(*next).value_or(json::Value()));
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_NE(lines[0].find("id"), nullptr) << json::to_json(lines[0]);
  EXPECT_EQ(json::to_json(*lines[0].find("id")), "6");
  EXPECT_EQ(json::to_json(*lines[0].find("ok")), "false");
  EXPECT_TRUE(lines[0].find("error")->if_string()->starts_with("the Norvane daemon couldn't finish this request"));
  ASSERT_NE(lines[1].find("event"), nullptr) << json::to_json(lines[1]);
  EXPECT_EQ(json::to_json(*lines[1].find("event")), R"("welcome")");
  EXPECT_NE(json::to_json(lines[1]).find("moved"), std::string::npos) << json::to_json(lines[1]);
}

// A plug-in's request whose work throws is answered with a failure under its id, and the connection
// goes on: the exception used to end the connection with the request unanswered, so the editor lost
// the service over one refresh.
TEST_F(Dispatch, APluginRequestWhoseWorkThrowsIsAnsweredAndTheConnectionStays) {
  connect(entry.root);
  EXPECT_NO_THROW(async::block_on(answer_plugin(service, *id, entry, close, R"({"id":7,"op":"refresh","wait":true})")));
  const json::Value answer = only_reply();
  ASSERT_NE(answer.find("id"), nullptr) << json::to_json(answer);
  EXPECT_EQ(json::to_json(*answer.find("id")), "7");
  EXPECT_EQ(json::to_json(*answer.find("ok")), "false");
  ASSERT_NE(answer.find("error"), nullptr);
  EXPECT_TRUE(answer.find("error")->if_string()->starts_with("the Norvane daemon couldn't finish this request"));
  EXPECT_FALSE(close.is_set());

  EXPECT_NO_THROW(async::block_on(answer_plugin(service, *id, entry, close, R"({"id":8,"op":"ping"})")));
  EXPECT_EQ(json::to_json(only_reply()), R"({"data":{"pong":true},"id":8,"ok":true})");
}

// The age of the last refresh that a plug-in's status and states carry runs on the service's clock, the
// one the refresh time is taken from.
TEST_F(Dispatch, APluginsAnswersCountTheRefreshAgeOnTheServicesClock) {
  async::testing::ManualClockScope manual;
  connect(entry.root);
  auto opened = async::block_on(server::open_workspace(service->core, entry));
  ASSERT_TRUE(opened) << opened.error();
  {
    std::lock_guard lock((*opened)->status_m);
    (*opened)->status.refreshed_at = manual.clock.now();
  }
  manual.clock.advance(90s);
  for (const std::string line : {R"({"id":1,"op":"status"})", R"({"id":2,"op":"states","paths":["a.txt"]})"}) {
    SCOPED_TRACE(line);
    async::block_on(answer_plugin(service, *id, entry, close, line));
    const json::Value answer = only_reply();
    const json::Value* data = answer.find("data");
    ASSERT_NE(data, nullptr) << json::to_json(answer);
    ASSERT_NE(data->find("leasesAgeSeconds"), nullptr) << json::to_json(answer);
    EXPECT_EQ(json::to_json(*data->find("leasesAgeSeconds")), "90");
  }
}

// A subscription whose workspace throws as it opens is still answered, the workspace left closed as
// one that can't be opened is: the exception used to leave the front end waiting for that id forever.
TEST_F(Dispatch, ASubscriptionWhoseWorkspaceThrowsAsItOpensIsAnswered) {
  open_throws = true;
  connect();
  EXPECT_NO_THROW(async::block_on(dispatch(service, *id, R"({"id":9,"op":"subscribe","workspaces":null})", false)));
  EXPECT_EQ(json::to_json(only_reply()), R"({"data":{},"id":9,"ok":true})");
}

// A subscription to a workspace open already looks at it again now: a folder that can't be watched is
// otherwise looked at only on its next round, so the new subscriber heard nothing of what changed since
// the last one, however long ago.
TEST_F(Dispatch, ASubscriptionMakesAnOpenWorkspaceLookAgain) {
  auto refreshes = std::make_shared<std::atomic<int>>(0);
  service->core->config.poll_min = std::chrono::hours(1);
  service->core->watch_hooks = [refreshes](const server::ServiceState&) {
    auto hooks = watch::default_hooks(watch::idle_change_feed());
    hooks.start_watching = [](std::shared_ptr<const fswatch::Callback>,
                              server::OpenWorkspace&) -> std::optional<fswatch::RegistrationHandle> {
      return std::nullopt;
    };
    hooks.refresh = [refreshes](std::shared_ptr<server::OpenWorkspace>,
                                std::optional<watch::PathSet>) -> async::Task<watch::RefreshOutcome> {
      ++*refreshes;
      co_return watch::Refreshed{};
    };
    return hooks;
  };
  ASSERT_TRUE(async::block_on(server::open_workspace(service->core, entry)));
  const auto refreshed = [&](int n) {
    for (int i = 0; i < 6000 && *refreshes < n; ++i) std::this_thread::sleep_for(10ms);
    return *refreshes >= n;
  };
  ASSERT_TRUE(refreshed(1));  // the opening's own first look

  connect();
  async::block_on(dispatch(service, *id, R"({"id":9,"op":"subscribe","workspaces":null})", false));
  EXPECT_EQ(json::to_json(only_reply()), R"({"data":{},"id":9,"ok":true})");
  EXPECT_TRUE(refreshed(2));
}

// The service's stop ends a workspace whose watch task is refreshing while its server list is still on
// its way: the stop used to wait for the server's answer (up to the request's time-out, and again for
// each retry), so a `daemon stop` gave up and the lock stayed held.
TEST_F(Dispatch, ClosingEndsAWatchTaskWhoseRefreshWaitsOnTheServer) {
  held = true;
  auto opened = async::block_on(server::open_workspace(service->core, entry));
  ASSERT_TRUE(opened) << opened.error();
  for (int i = 0; i < 6000 && !*server_asked; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(*server_asked) << "the first refresh never asked the server";
  auto closing = std::async(std::launch::async, [&] { async::block_on(server::close_open_workspaces(service->core)); });
  // The bound only keeps a broken service from holding the test up: the answer never comes unless let go.
  const bool closed = closing.wait_for(30s) == std::future_status::ready;
  server_answer.cancel();
  closing.wait();
  EXPECT_TRUE(closed) << "the close waited for the server's answer";
  EXPECT_TRUE((*opened)->stopped.is_set());
}

// A plug-in whose workspace throws as it opens right after the handshake is still served: the
// exception used to end the connection task with the connection left registered and its writer
// waiting, so the plug-in's requests went unanswered, its pipe never ended and the service never
// went idle.
TEST_F(Dispatch, APluginWhoseWorkspaceThrowsAsItOpensIsStillServed) {
  open_throws = true;
  auto derived = paths::service_paths(dir / "settings");
  ASSERT_TRUE(derived);
  service->core->paths = std::move(*derived);
  const std::string token(64, 'c');
  std::ofstream(service->core->paths.plugin_token_file(entry.id)) << token << "\n";
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  async::spawn(serve_connection(platform::UniqueFd(ends[0]), service));
  auto halves = client::split(platform::UniqueFd(ends[1]));
  ASSERT_TRUE(halves);
  Client plugin{std::move(halves->first), std::move(halves->second), {}};
  plugin.send(json::to_json(json::Value(json::Value::Object{
      {"protocol", 1}, {"clientVersion", "1.4.0"}, {"clientKind", "unreal"}, {"token", token}, {"pluginRelease", 2}})));
  const json::Value welcome = plugin.next();
  ASSERT_NE(welcome.find("ok"), nullptr) << json::to_json(welcome);

  plugin.send(R"({"id":8,"op":"ping"})");
  const json::Value answer = plugin.reply(8);
  ASSERT_NE(answer.find("ok"), nullptr) << "no answer";
  EXPECT_EQ(json::to_json(*answer.find("ok")), "false");
  plugin = Client{};  // the plug-in goes: its connection leaves the registry
  for (int i = 0; i < 6000 && service->core->registry.size() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(service->core->registry.size(), 0u);
}

// Odd and hostile front ends: every request line gets one reply under its own id, or, for bytes that
// are no text, the connection ends; nothing one client does holds up another's answers.
TEST_F(Service, OddRequestLinesAreEachAnsweredUnderTheirId) {
  start();
  Client client = greeted();
  struct Case {
    std::string line;
    std::int64_t id;
    bool ok;
  };
  const std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  for (const Case& c : {
           Case{"", 0, false},
           Case{"   ", 0, false},
           Case{R"({"op":"welcome"})", 0, false},
           Case{R"({"id":3})", 3, false},
           Case{R"({"id":3,"op":"welcome","op":"welcome"})", 3, false},
           Case{R"({"id":"3","op":"welcome"})", 0, false},
           Case{R"({"id":3.0,"op":"welcome"})", 0, false},
           Case{R"({"id":9223372036854775808,"op":"welcome"})", 0, false},
           Case{R"({"id":9223372036854775807,"op":"welcome"})", std::numeric_limits<std::int64_t>::max(), true},
           Case{R"({"id":-9223372036854775808,"op":"welcome"})", lowest, true},
           Case{R"({"id":4,"op":"welcome","extra":[1,{"a":null}]})", 4, true},
           Case{R"({"id":5,"op":"welcome"} x)", 0, false},
           Case{R"([6,"welcome"])", 0, false},
           Case{R"({"id":7,"op":5})", 7, true},  // an op by its index
           Case{R"({"id":7,"op":26})", 7, false},
           Case{R"({"id":8,"op":"WELCOME"})", 8, false},
           Case{R"({"id":9,"op":"tree","workspace":5})", 9, false},
           Case{R"({"id":10,"op":"tree"})", 10, false},
           Case{R"({"id":11,"op":"subscribe","workspaces":5})", 11, true},
           Case{R"({"id":12,"op":"subscribe","workspaces":[5,"x"]})", 12, true},
           Case{R"({"id":13,"op":"command","argv":"status","cwd":"/","env":{}})", 13, false},
           Case{R"({"id":14,"op":"command","argv":[1],"cwd":"/","env":{}})", 14, false},
           Case{R"({"id":15,"op":"command","argv":["status"],"cwd":"/","env":{"A":1}})", 15, false},
           Case{R"({"id":16,"op":"cancel","transfer":17})", 16, false},
           Case{R"({"id":18,"op":"job"})", 18, false},
           Case{R"({"id":19,"op":"subscribe"})", 19, false},
           Case{R"({"id":20,"op":"subscribe","workspaces":null})", 20, true},
           Case{R"({"id":21,"op":"health","workspace":"\ud800"})", 0, false},
           Case{R"({"id":22,"op":"welcome","x":"\ud800"})", 0, false},
       }) {
    SCOPED_TRACE(c.line);
    client.send(c.line);
    json::Value reply;
    for (reply = client.next(); reply.find("event") != nullptr; reply = client.next()) {}
    ASSERT_TRUE(reply.if_object()) << "no reply";
    ASSERT_NE(reply.find("id"), nullptr) << json::to_json(reply);
    EXPECT_EQ(reply.find("id")->as_i64(), c.id) << json::to_json(reply);
    EXPECT_EQ(*reply.find("ok")->if_bool(), c.ok) << json::to_json(reply);
  }
  // Bytes that are no UTF-8 end that connection, and no other.
  Client other = greeted();
  client.send("{\"id\":30,\"op\":\"welcome\",\"x\":\"\xff\"}");
  EXPECT_TRUE(client.ended());
  other.send(R"({"id":31,"op":"welcome"})");
  EXPECT_EQ(*other.reply(31).find("ok")->if_bool(), true);
}

TEST_F(Service, AClientThatNeverReadsHoldsUpNoOtherClient) {
  start();
  Client hog = greeted();
  // Each failure names the unknown op: far more than the sockets hold waits for the hog.
  constexpr int kMany = 600;
  const std::string name(32 * 1024, 'q');
  std::string burst;
  for (int i = 1; i <= kMany; ++i) burst += R"({"id":)" + std::to_string(i) + R"(,"op":")" + name + "\"}\n";
  ASSERT_FALSE(hog.writer.write_all(burst));
  // Many at once too.
  std::vector<Client> crowd;
  for (int i = 0; i < 64; ++i) crowd.push_back(greeted());
  for (auto& c : crowd) c.send(R"({"id":1,"op":"welcome"})");
  for (auto& c : crowd) EXPECT_EQ(*c.reply(1).find("ok")->if_bool(), true);
  // One that leaves in the middle of a line, and one that leaves with its request running.
  {
    Client leaving = greeted();
    (void)leaving.writer.write_all(R"({"id":1,"op":"comm)");
  }
  {
    Client leaving = greeted();
    leaving.send(R"({"id":1,"op":"command","argv":["status"],"cwd":"/","env":{}})");
  }
  Client late = greeted();
  late.send(R"({"id":2,"op":"welcome"})");
  EXPECT_EQ(*late.reply(2).find("ok")->if_bool(), true);
  // The hog's replies all wait for it, each once.
  std::vector<int> seen(kMany + 1, 0);
  for (int i = 0; i < kMany; ++i) {
    const json::Value reply = hog.next();
    ASSERT_TRUE(reply.if_object()) << i;
    const auto id = reply.find("id")->as_i64();
    ASSERT_TRUE(id && *id >= 1 && *id <= kMany);
    ++seen[static_cast<std::size_t>(*id)];
  }
  EXPECT_EQ(std::count(seen.begin() + 1, seen.end(), 1), kMany);
}

TEST_F(Service, AClientThatNeverReadsDoesNotHoldUpTheStop) {
  start();
  Client hog = greeted();
  // One that says it has sent all and still reads nothing.
  auto half_fd = client::open_pipe(paths::read_address(paths));
  ASSERT_TRUE(half_fd);
  const int half_raw = half_fd->get();
  Client half{client::LineReader(std::move(*half_fd), client::kLineCap),
              client::Writer(platform::UniqueFd(::fcntl(half_raw, F_DUPFD_CLOEXEC, 0))),
              {}};
  half.send(hello());
  // Each failure names the unknown op: far more than the sockets hold goes back unread.
  const std::string name(64 * 1024, 'q');
  std::string burst;
  for (int i = 1; i <= 300; ++i) burst += R"({"id":)" + std::to_string(i) + R"(,"op":")" + name + "\"}\n";
  ASSERT_FALSE(hog.writer.write_all(burst));
  ASSERT_FALSE(half.writer.write_all(burst));
  ::shutdown(half_raw, SHUT_WR);
  Client other = greeted();
  other.send(R"({"id":9,"op":"welcome"})");
  EXPECT_EQ(*other.reply(9).find("ok")->if_bool(), true);
  other.send(R"({"id":10,"op":"restart"})");
  EXPECT_EQ(*other.reply(10).find("ok")->if_bool(), true);
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(running.get(), 0);
}

// A line the service has no memory left to hold (a front end writing one that never ends) ends that
// connection like any failed read: it leaves the registry, its pipe closes and the service goes idle.
TEST_F(Service, ALineTooLongForMemoryEndsItsConnectionAndLeavesTheServiceIdle) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators stop the process where the address space runs out";
#endif
  ServeConfig config = short_config();
  auto ticks = Ticks::on(config);
  start(config);
  // The writer's own end: sends give up once nobody has read for a long while (a service slowed down by
  // a busy machine, copying its buffer as it grows, must not count as one that stopped reading).
  auto raw = client::open_pipe(paths::read_address(paths));
  ASSERT_TRUE(raw);
  const int socket_fd = raw->get();
  Client greedy{client::LineReader(std::move(*raw), client::kLineCap),
                client::Writer(platform::UniqueFd(::fcntl(socket_fd, F_DUPFD_CLOEXEC, 0))),
                {}};
  greedy.send(hello());
  ASSERT_EQ(*greedy.next().find("ok")->if_bool(), true);
  const timeval give_up{30, 0};
  ASSERT_EQ(::setsockopt(socket_fd, SOL_SOCKET, SO_SNDTIMEO, &give_up, sizeof give_up), 0);

  // Address space for 1 GiB more: the service's buffer for the line runs out of it well before the
  // line's 4 GiB are sent, with room left for everything else.
  const std::string chunk(1 << 20, 'x');
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &before), 0);
  std::ifstream status("/proc/self/status");
  std::string word;
  std::uint64_t vm_kib = 0;
  while (status >> word)
    if (word == "VmSize:") status >> vm_kib;
  ASSERT_GT(vm_kib, 0u);
  rlimit tight = before;
  tight.rlim_cur = static_cast<rlim_t>((vm_kib << 10) + (std::uint64_t{1} << 30));
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
  for (int i = 0; i < 4096; ++i)
    if (::send(socket_fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &before), 0);

  // Ended, or reset under the bytes the service never read; not still open.
  std::string line;
  auto read = client::LineReader::Status::line;
  while ((read = greedy.reader.read_line(line, kLineWait)) == client::LineReader::Status::line) {}
  EXPECT_NE(read, client::LineReader::Status::timeout) << "the connection stays open";
  ticks->wait_without_front_ends();
  Client later = greeted();
  later.send(R"({"id":1,"op":"welcome"})");
  EXPECT_EQ(*later.reply(1).find("ok")->if_bool(), true);
}

// Every command line a front end may send, however odd, is answered, as text too.
TEST_F(Service, OddCommandsAreEachAnswered) {
  start();
  Client client = greeted();
  const std::vector<json::Value::Array> lines{{},
                                              {""},
                                              {"--version"},
                                              {"--help"},
                                              {"help"},
                                              {"help", "status"},
                                              {"--json"},
                                              {"--json", "status"},
                                              {"status", "--json"},
                                              {"daemon"},
                                              {"daemon", "status"},
                                              {"daemon", "ensure"},
                                              {"daemon", "serve"},
                                              {"status"},
                                              {"log"},
                                              {"locks"},
                                              {"whoami"},
                                              {"projects"},
                                              {"logout"},
                                              {"--no-daemon", "status"},
                                              {"status", std::string("\0", 1)},
                                              {"add", "../../etc/passwd"},
                                              {"print", "x"}};
  std::int64_t id = 0;
  for (const json::Value::Array& argv : lines) {
    for (const bool text : {false, true}) {
      SCOPED_TRACE(json::to_json(json::Value(argv)) + (text ? " text" : ""));
      const json::Value request(json::Value::Object{
          {"id", ++id}, {"op", "command"}, {"argv", argv}, {"cwd", folder.string()}, {"text", text}});
      client.send(json::to_json(request));
      const json::Value reply = client.reply(static_cast<std::uint64_t>(id));
      ASSERT_TRUE(reply.if_object()) << "no reply";
      EXPECT_NE(reply.find("ok"), nullptr);
    }
  }
}

}  // namespace
}  // namespace norvane::daemon::serve
