// Connect-or-start against a stand-in service program, started for real, detached, by the procedure.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "daemon/frontend/frontend.h"
#include "daemon/messages/handshake.h"
#include "daemon/testutil.h"
#include "platform/local_socket.h"
#include "platform/lock.h"

namespace norvane::daemon::frontend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kStandIn = NORVANE_DAEMON_STANDIN;

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class ConnectOrStart : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(scratch_.settings());
    settings_.try_pause = 10ms;
    settings_.read_timeout = 2s;
    settings_.retry_window = 1800ms;
    settings_.retry_pause = 20ms;
  }
  // Ends every stand-in this test started that still runs, by its process id (a stand-in that has
  // ended may have left its number to another program).
  void TearDown() override {
    const std::string mark = "NORVANE_CONFIG_DIR=" + scratch_.settings().native();
    for (const std::string& line : lines_of(scratch_.settings() / "standin-spawns")) {
      testing::signal_own_process(std::stoi(line), mark, SIGTERM);
    }
  }
  void plan(std::string_view words) { std::ofstream(scratch_.settings() / "standin-plan") << words; }
  std::size_t spawns() const { return lines_of(scratch_.settings() / "standin-spawns").size(); }
  // The spawns once `n` have reported (a start reports a moment after it began), or after a minute.
  std::size_t spawns_once(std::size_t n) const {
    for (int i = 0; i < 6000 && spawns() < n; ++i) std::this_thread::sleep_for(10ms);
    return spawns();
  }
  std::size_t starts() const { return lines_of(scratch_.settings() / "standin-starts").size(); }
  std::expected<Connection, std::string> connect(std::optional<fs::path> executable = kStandIn) {
    return connect_or_start(scratch_.settings(), executable, "cli", settings_);
  }

  testing::ScratchFolder scratch_;
  ConnectSettings settings_;
};

std::string daemon_version(const Connection& c) {
  const json::Value* v = c.welcome().find("daemonVersion");
  return v && v->if_string() ? *v->if_string() : "";
}

TEST(ServiceEnvironment, NoPasswordsAndTheSettingsFolder) {
  const std::vector<std::string> caller = {"PATH=/bin",
                                           "NORVANE_PASSWORD=a",
                                           "NORVANE_CURRENT_PASSWORD=b",
                                           "NORVANE_NEW_PASSWORD=c",
                                           "NORVANE_CONFIG_DIR=/old",
                                           "NORVANE_PASSWORDS_FILE=kept",
                                           "NORVANE_USER=ann"};
  EXPECT_EQ(service_environment(caller, "/cfg"),
            (std::vector<std::string>{"PATH=/bin", "NORVANE_PASSWORDS_FILE=kept", "NORVANE_USER=ann",
                                      "NORVANE_CONFIG_DIR=/cfg", "GLIBC_TUNABLES=glibc.malloc.hugetlb=1"}));
  // The allocator's settings of the user's own are passed on as they are, with nothing added.
  EXPECT_EQ(service_environment({"PATH=/bin", "GLIBC_TUNABLES=glibc.malloc.check=0"}, "/cfg"),
            (std::vector<std::string>{"PATH=/bin", "GLIBC_TUNABLES=glibc.malloc.check=0", "NORVANE_CONFIG_DIR=/cfg"}));
}

TEST_F(ConnectOrStart, StartsTheServiceDetachedThenUsesTheRunningOne) {
  // One start, however long a loaded machine takes to bring the stand-in up (it is started again
  // only after `restart_every` tries).
  settings_.tries = 1000;
  settings_.restart_every = 1000;
  ::setenv("NORVANE_PASSWORD", "secret", 1);
  ::setenv("NORVANE_NEW_PASSWORD", "secret2", 1);
  auto first = connect();
  ::unsetenv("NORVANE_PASSWORD");
  ::unsetenv("NORVANE_NEW_PASSWORD");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->spawned());
  EXPECT_EQ(daemon_version(*first), "0.5.1");
  auto reply = first->request(json::Value::Object{{"op", "command"}, {"argv", json::Value::Array{"x"}}, {"cwd", "/"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(json::to_json(*reply),
            R"({"data":{"code":0,"data":{"argv":["x"]},"error":null,"ok":true},"id":1,"ok":true})");

  // Its own session, its standard streams on the null device, no passwords in its environment.
  const auto report = lines_of(scratch_.settings() / "standin-spawns").at(0);
  EXPECT_NE(report.find("session-leader=1"), std::string::npos) << report;
  EXPECT_NE(report.find("stdin=/dev/null stdout=/dev/null stderr=/dev/null"), std::string::npos) << report;
  EXPECT_TRUE(report.ends_with("passwords=")) << report;

  auto second = connect();
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->spawned());
  EXPECT_EQ(spawns(), 1u);
  // The second connection carries its own requests.
  EXPECT_TRUE(second->request(json::Value::Object{{"op", "welcome"}}));
}

TEST_F(ConnectOrStart, AStartedServiceIsReachedWithoutWaitingAWholePause) {
  // The stand-in comes up in far less than a minute; the command looks for it often meanwhile.
  settings_.try_pause = 60s;
  settings_.tries = 2;
  settings_.restart_every = 1000;
  const auto began = std::chrono::steady_clock::now();
  auto first = connect();
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->spawned());
  EXPECT_LT(std::chrono::steady_clock::now() - began, settings_.try_pause);
}

TEST_F(ConnectOrStart, WithoutAnExecutableNothingIsStarted) {
  auto result = connect(std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No such file or directory");
  EXPECT_EQ(spawns(), 0u);
}

TEST_F(ConnectOrStart, AStaleAddressIsLikeAMissingOne) {
  auto names = paths::service_paths(scratch_.settings());
  ASSERT_TRUE(names);
  ASSERT_TRUE(paths::write_address(*names, "\\\\.\\pipe\\norvane-gone-long-ago"));
  auto result = connect();
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->spawned());
}

TEST_F(ConnectOrStart, AnOlderServiceIsAskedToRestart) {
  plan("0.5.0 0.5.1");
  auto result = connect();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(daemon_version(*result), "0.5.1");
  EXPECT_EQ(starts(), 2u);
}

TEST_F(ConnectOrStart, AnOlderServiceIsUsedWhenNothingMayBeStarted) {
  plan("0.5.0");
  ASSERT_FALSE(spawn_service(kStandIn, scratch_.settings()));
  auto plain = connect(std::nullopt);
  for (int i = 0; i < 300 && !plain; ++i) {
    std::this_thread::sleep_for(10ms);
    plain = connect(std::nullopt);
  }
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(daemon_version(*plain), "0.5.0");
  EXPECT_EQ(starts(), 1u);
}

TEST_F(ConnectOrStart, NewerServicesAreUsedUnchanged) {
  plan("9.0.0");
  auto result = connect();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(daemon_version(*result), "9.0.0");
  EXPECT_EQ(starts(), 1u);
}

TEST_F(ConnectOrStart, AServiceThatStaysOlderUsesUpTheAttempts) {
  plan("0.4.9");
  auto result = connect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the Norvane daemon couldn't be restarted at this version");
  EXPECT_EQ(starts(), 3u);
}

TEST_F(ConnectOrStart, AServiceThatClosesAfterTheHelloIsRetried) {
  plan("close");
  auto result = connect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the Norvane daemon couldn't be restarted at this version");
}

// A service that ends between the front end's connect and its hello (killed, say): the hello cannot be
// written, and a new service is started as for one that closed the connection after it.
TEST_F(ConnectOrStart, AServiceThatEndsBeforeTheHelloIsStartedAgain) {
  auto names = paths::service_paths(scratch_.settings());
  ASSERT_TRUE(names);
  auto listening = platform::LocalListener::listen(names->pipe_name);
  ASSERT_TRUE(listening && paths::write_address(*names, names->pipe_name));
  std::optional<platform::LocalListener> listener(std::move(*listening));
  // The token file is a pipe: once connected, the front end waits in reading it.
  ASSERT_EQ(::mkfifo(names->frontend_token_file.c_str(), 0600), 0);
  auto connecting = std::async(std::launch::async, [&] { return connect(); });
  std::ofstream token(names->frontend_token_file);  // opens once the front end reads
  listener.reset();                                 // the service ends, its connection not taken
  token << std::string(64, 'a');
  token.close();
  auto result = connecting.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->spawned());
  EXPECT_EQ(daemon_version(*result), "0.5.1");
}

TEST_F(ConnectOrStart, ASilentServiceDidNotAnswer) {
  plan("silent");
  settings_.read_timeout = 300ms;
  settings_.retry_window = 100ms;  // passed before the answer's time-out: no retry
  auto result = connect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the Norvane daemon didn't answer");
}

TEST_F(ConnectOrStart, ATokenThatIsNotTheServicesIsRefused) {
  ASSERT_TRUE(connect());
  auto names = paths::service_paths(scratch_.settings());
  ASSERT_TRUE(write_fresh_token(names->frontend_token_file));
  auto result = connect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), messages::kClientTokenRejected);

  fs::remove(names->frontend_token_file);
  result = connect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "can't read the daemon's token: No such file or directory");
}

TEST_F(ConnectOrStart, TheLockHeldByAProcessThatNeverListens) {
  plan("nolisten");
  settings_.tries = 30;
  settings_.restart_every = 10;
  auto result = connect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Norvane's background service is still finishing work from before it was stopped; try again in a moment.");
  EXPECT_EQ(spawns_once(3), 3u);  // once, then at tries 10 and 20; not at the last
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(spawns(), 3u);
}

TEST_F(ConnectOrStart, AServiceThatNeverComesUp) {
  // The first start ends at once. One more, at the last try, would hold the lock as it came up (here:
  // without ever listening) and the failure would blame a service finishing earlier work.
  plan("exit nolisten");
  settings_.tries = 20;
  settings_.try_pause = 50ms;  // a second for the first start to end, however loaded the machine
  auto result = connect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the Norvane daemon didn't start within 10 s");
  EXPECT_EQ(spawns_once(1), 1u);

  auto missing = connect("/nonexistent/norvane");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "could not start the Norvane daemon: No such file or directory");
}

// A service played in the test: it publishes its name and token, and answers each hello with `answer`.
class AnsweringService {
 public:
  AnsweringService(const fs::path& settings, std::string answer) : answer_(std::move(answer)) {
    names_ = *paths::service_paths(settings);
    token_ = *write_fresh_token(names_.frontend_token_file);
    listener_ = std::move(*platform::LocalListener::listen(names_.pipe_name));
    EXPECT_TRUE(paths::write_address(names_, names_.pipe_name));
    thread_ = std::thread([this] {
      while (platform::wait_readable(listener_.fd(), 2s)) {
        auto stream = listener_.accept();
        if (!stream) return;
        auto halves = client::split(std::move(*stream));
        auto hello = client::read_message(halves->first, 2s);
        if (hello) hellos_.push_back(json::to_json(*hello));
        (void)halves->second.write_all(answer_ + "\n");
        if (stop_) return;
      }
    });
  }
  ~AnsweringService() { stop(); }
  // Stops the service and gives the hellos it received.
  const std::vector<std::string>& stop() {
    if (thread_.joinable()) {
      stop_ = true;
      (void)platform::connect_local(names_.pipe_name);  // wakes the accept
      thread_.join();
    }
    return hellos_;
  }
  const std::string& token() const { return token_; }

 private:
  std::string answer_;
  paths::ServicePaths names_;
  std::string token_;
  platform::LocalListener listener_;
  std::vector<std::string> hellos_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(ConnectOrStart, WhatCountsAsAWelcome) {
  struct Case {
    std::string answer;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"ok":true,"protocol":2,"daemonVersion":"0.5.1","servers":[],"workspaces":[]})", ""},
      {R"({"ok":true,"daemonVersion":"1.0.0"})", ""},
      {R"({"ok":true,"daemonVersion":"0.5.0"})", ""},  // older, but nothing may be restarted
      {R"({"ok":true,"daemonVersion":"not a version","protocol":"x","servers":5})", ""},
      {R"({"ok":true})", ""},
      {R"({"ok":"true","error":"no"})", "no"},
      {R"({"ok":1})", "the Norvane daemon refused this connection"},
      {R"({"ok":false,"protocol":2,"daemonVersion":"0.5.1","error":5})", "the Norvane daemon refused this connection"},
      {R"({"ok":false,"protocol":2,"daemonVersion":"0.5.1","error":"the daemon's token was rejected; restart )"
       R"(Norvane to read the current one."})",
       "the daemon's token was rejected; restart Norvane to read the current one."},
      {R"([true])", "the Norvane daemon refused this connection"},
  };
  for (const Case& c : cases) {
    AnsweringService service(scratch_.settings(), c.answer);
    auto result = connect(std::nullopt);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.answer << ": " << result.error();
      EXPECT_EQ(json::to_json(result->welcome()), json::to_json(*json::parse_value(c.answer)));
      EXPECT_FALSE(result->spawned());
    } else {
      ASSERT_FALSE(result) << c.answer;
      EXPECT_EQ(result.error(), c.error) << c.answer;
    }
    const auto& hellos = service.stop();
    ASSERT_GE(hellos.size(), 1u);
    EXPECT_EQ(hellos[0],
              R"({"clientKind":"cli","clientVersion":"0.5.1","protocol":2,"token":")" + service.token() + "\"}");
  }
}

TEST_F(ConnectOrStart, ABusyListenerIsWaitedOut) {
  auto names = paths::service_paths(scratch_.settings());
  ASSERT_TRUE(names);
  auto token = write_fresh_token(names->frontend_token_file);
  auto listener = platform::LocalListener::listen(names->pipe_name, 0);
  ASSERT_TRUE(listener && token);
  ASSERT_TRUE(paths::write_address(*names, names->pipe_name));
  std::vector<platform::UniqueFd> queued;
  for (auto c = platform::connect_local(names->pipe_name); c; c = platform::connect_local(names->pipe_name))
    queued.push_back(std::move(*c));
  // A service that gets to its queue only once the front end has found it full, then answers the
  // hello that is waiting behind the connections that gave up.
  std::promise<void> found_busy;
  auto busy = found_busy.get_future();
  bool told = false;
  settings_.open.busy_deadline = 60s;  // only a guard against a hang
  settings_.open.pause = [&](std::chrono::milliseconds d) {
    if (!std::exchange(told, true)) found_busy.set_value();
    client::OpenSettings::sleep_for(d);
  };
  const std::size_t waiting = queued.size();
  std::optional<std::pair<client::LineReader, client::Writer>> answered;  // open until the test ends
  std::thread service([&] {
    busy.wait();
    queued.clear();
    for (std::size_t i = 0; i <= waiting; ++i) {
      auto stream = listener->accept();
      if (!stream) continue;
      auto halves = client::split(std::move(*stream));
      auto hello = client::read_message(halves->first, 30s);
      if (!hello) continue;
      messages::Welcome welcome;
      welcome.daemonVersion = "0.5.1";
      (void)halves->second.write_all(welcome.serialize() + "\n");
      answered = std::move(*halves);
      return;
    }
  });
  auto result = connect(std::nullopt);
  service.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(told);
  EXPECT_FALSE(result->spawned());
}

}  // namespace
}  // namespace norvane::daemon::frontend
