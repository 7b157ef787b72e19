// The service in this process with short durations, spoken to over its real socket.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "daemon/client.h"
#include "daemon/frontend/frontend.h"
#include "daemon/serve/serve.h"
#include "exec/exec.h"
#include "exec/workspaces.h"
#include "platform/console.h"
#include "store/client.h"
#include "testserver_harness.h"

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
  config.idle_exit = 400ms;
  config.tick = 50ms;
  config.lock_wait = 100ms;
  config.hello_wait = 300ms;
  return config;
}

// One client's end of the socket.
struct Client {
  client::LineReader reader;
  client::Writer writer;

  void send(const std::string& line) { ASSERT_FALSE(writer.write_all(line + "\n")); }
  json::Value next() {
    std::string line;
    if (reader.read_line(line, 5000ms) != client::LineReader::Status::line) return json::Value();
    return json::parse_value(line).value_or(json::Value());
  }
  bool ended() {
    std::string line;
    return reader.read_line(line, 5000ms) == client::LineReader::Status::end;
  }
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
    fs::remove_all(folder);
  }

  void start(ServeConfig config = short_config()) {
    running = std::async(std::launch::async, [this, config] { return serve(folder, slot, config, load); });
    paths = *paths::service_paths(folder);
    for (int i = 0; i < 200 && !ready(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(ready()) << (running.wait_for(0ms) == std::future_status::ready ? running.get() : -1);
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
    return Client{std::move(halves->first), std::move(halves->second)};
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
  start();
  // Connections keep it alive; once the last is gone the idle time counts again.
  {
    Client client = greeted();
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(running.wait_for(0ms), std::future_status::timeout);
  }
  EXPECT_EQ(running.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(running.get(), 0);

  slot.lock.reset();
  ServeConfig patient = short_config();
  patient.idle_exit = 600s;
  start(patient);
  fs::remove(paths.lock_file);
  EXPECT_EQ(running.wait_for(5s), std::future_status::ready);
}

TEST_F(Service, ASecondServiceLeavesQuietly) {
  start();
  const std::string before = token();
  LockSlot other;
  EXPECT_EQ(serve(folder, other, short_config(), load), 0);
  EXPECT_FALSE(other.lock);
  EXPECT_EQ(token(), before);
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
  ServeConfig config = short_config();
  config.idle_exit = 1s;
  start(config);
  {
    Client client = greeted();
    const json::Value setup(json::Value::Object{
        {"id", 1},
        {"op", "command"},
        {"argv", json::Value::Array{"setup", server.http_origin(), server.setup_code(), "--user", "boss"}},
        {"cwd", folder.string()},
        {"env", json::Value::Object{{"NORVANE_PASSWORD", "correct horse battery"}}}});
    client.send(json::to_json(setup));
    const json::Value set_up = client.next();
    ASSERT_EQ(*set_up.find("data")->find("code")->if_u64(), 0u) << json::to_json(set_up);
    client.send(R"({"id":2,"op":"backupUpload","from":")" + backup.string() + R"("})");
    const json::Value answer = client.next();
    ASSERT_EQ(*answer.find("ok")->if_bool(), true) << json::to_json(answer);
  }
  // No connection is left, and the idle time has passed twice over.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(running.wait_for(0ms), std::future_status::timeout);

  Client client = greeted();
  client.send(R"({"id":3,"op":"subscribe","workspaces":null})");
  EXPECT_EQ(*client.next().find("ok")->if_bool(), true);
  client.send(R"({"id":4,"op":"restart"})");
  EXPECT_EQ(*client.next().find("ok")->if_bool(), true);
  json::Value last = client.next();
  while (last.find("event") != nullptr && *last.find("event")->if_string() == "transfer" &&
         *last.find("done")->if_bool() == false)
    last = client.next();
  EXPECT_EQ(*last.find("event")->if_string(), "transfer") << json::to_json(last);
  EXPECT_EQ(*last.find("error")->if_string(), "cancelled");
  EXPECT_EQ(client.next(), json::parse_value(R"({"event":"goingAway","reason":"the daemon is exiting"})").value());
  EXPECT_EQ(running.wait_for(10s), std::future_status::ready);
  (void)server.clear_faults();
}

}  // namespace
}  // namespace norvane::daemon::serve
