// The bridge against a scripted service on a real local socket, without a window: connecting, back-off,
// an old service, a slow handshake, a connection dropped mid-request, events among replies, replies out
// of order, and the status answer in each situation.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "bridge/bridge.h"
#include "bridge/bridge_testutil.h"
#include "daemon/testutil.h"

namespace norvane::desktop::bridge {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::Peer;
using testing::Recorder;
using testing::Sleeper;

constexpr std::string_view kMissingProgram = "/nonexistent/norvane";

// A request's answers: every call must get exactly one.
struct Answers {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::vector<std::string>> by_call;

  Done slot(std::size_t i) {
    {
      std::lock_guard lock(mutex);
      if (by_call.size() <= i) by_call.resize(i + 1);
    }
    return [this, i](Result r) {
      {
        std::lock_guard lock(mutex);
        by_call[i].push_back(r ? json::to_json(*r) : "error: " + r.error());
      }
      arrived.notify_all();
    };
  }
  std::string wait(std::size_t i) {
    std::unique_lock lock(mutex);
    arrived.wait(lock, [&] { return !by_call[i].empty(); });
    return by_call[i].front();
  }
};

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(scratch_.settings()); }

  // Starts the bridge; the sleeper's first `free` waits return at once.
  void start(std::size_t free, std::chrono::milliseconds connection_wait = 1h) {
    sleeper_ = std::make_unique<Sleeper>(free);
    Options options;
    options.settings_folder = scratch_.settings();
    options.program = std::string(kMissingProgram);
    options.emit = recorder_.emitter();
    options.timings.sleep = sleeper_->function();
    options.timings.connection_wait = connection_wait;
    options.timings.connect.tries = 2;
    options.timings.connect.try_pause = 1ms;
    // The loop ends when its options go; this token tells the test.
    options.emit = [inner = options.emit, token = loop_alive_](const json::Value& v) { inner(v); };
    state_ = bridge::start(std::move(options));
    recorder_.watch(state_);
  }
  FakeService& serve() {
    service_.emplace(scratch_.settings());
    return *service_;
  }
  // Drops the state and the service; the loop must end without emitting more.
  void finish() {
    const std::size_t emitted = payloads().size();
    state_.reset();
    service_.reset();
    sleeper_->release();
    expect_loop_ends();
    EXPECT_EQ(payloads().size(), emitted);
  }
  void expect_loop_ends() {
    std::weak_ptr<int> alive = loop_alive_;
    loop_alive_.reset();
    while (!alive.expired()) std::this_thread::yield();
  }
  std::string status() const { return json::to_json(state_->status()); }
  std::vector<std::string> payloads() {
    std::vector<std::string> out;
    for (auto& e : recorder_.entries()) out.push_back(e.payload);
    return out;
  }

  daemon::testing::ScratchFolder scratch_;
  Recorder recorder_;
  std::unique_ptr<Sleeper> sleeper_;
  std::shared_ptr<int> loop_alive_ = std::make_shared<int>(0);
  std::shared_ptr<BridgeState> state_;
  std::optional<FakeService> service_;
};

TEST_F(Bridge, ARefusedConnectionIsReportedOnceWhileTheWaitsGrowAndTheLoopEndsWithTheState) {
  start(6, 20ms);
  const std::string text = "could not start the Norvane daemon: No such file or directory";
  EXPECT_EQ(sleeper_->wait_for(7), (std::vector<long>{200, 500, 1000, 2000, 5000, 5000, 5000}));
  EXPECT_EQ(payloads(), std::vector<std::string>{R"({"event":"unreachable","message":")" + text + R"("})"});
  EXPECT_EQ(status(), R"({"connected":false,"daemonVersion":null,"error":")" + text + R"(","welcome":null})");

  // A request finds no connection within its wait and names the last error.
  Answers answers;
  state_->request(json::Value::Object{{"op", "welcome"}}, answers.slot(0));
  EXPECT_EQ(answers.wait(0), "error: Norvane's background service isn't running: " + text);

  finish();
}

TEST_F(Bridge, ConnectsAfterASlowHandshakeForwardsEventsAmongRepliesAndReconnectsAtOnceAfterADrop) {
  FakeService& service = serve();
  start(0);
  EXPECT_EQ(status(), R"({"connected":false,"daemonVersion":null,"error":null,"welcome":null})");
  json::Value hello;
  Peer first = service.accept(&hello);
  EXPECT_EQ(*hello.find("clientKind")->if_string(), "desktop");
  EXPECT_EQ(*hello.find("clientVersion")->if_string(), "0.5.1");

  // A request made while the handshake is unanswered waits for the connection, then goes out as id 1.
  Answers answers;
  state_->request(json::Value::Object{{"op", "welcome"}, {"id", 77}}, answers.slot(0));
  EXPECT_EQ(status(), R"({"connected":false,"daemonVersion":null,"error":null,"welcome":null})");
  first.welcome("0.5.1");
  EXPECT_EQ(json::to_json(first.next()), R"({"id":1,"op":"welcome"})");
  first.send(R"({"id":1,"ok":false,"error":"no"})");
  EXPECT_EQ(answers.wait(0), R"({"error":"no","id":1,"ok":false})");  // a refusal is a reply

  // Two requests answered in the other order, with events before, between and after.
  state_->request(json::Value::Object{{"op", "a"}}, answers.slot(1));
  state_->request(nullptr, answers.slot(2));
  EXPECT_EQ(json::to_json(first.next()), R"({"id":2,"op":"a"})");
  EXPECT_EQ(json::to_json(first.next()), R"({"id":3})");
  first.send(R"({"event":"notice","level":"warning","message":"one"})");
  first.send(R"({"id":3,"ok":true,"data":"three"})");
  first.send(R"({"event":"transfer","id":3})");
  first.send(R"({"id":2,"ok":true,"data":"two"})");
  first.send(R"({"event":"goingAway"})");
  EXPECT_EQ(answers.wait(2), R"({"data":"three","id":3,"ok":true})");
  EXPECT_EQ(answers.wait(1), R"({"data":"two","id":2,"ok":true})");
  const std::string welcome = R"({"daemonVersion":"0.5.1","ok":true,"protocol":2,"servers":[],"workspaces":[]})";
  auto seen = recorder_.wait_for(4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].payload, R"({"event":"connected","welcome":)" + welcome + "}");
  EXPECT_TRUE(seen[0].connected_then);  // published before it was announced
  EXPECT_EQ(seen[1].payload, R"({"event":"notice","level":"warning","message":"one"})");
  EXPECT_EQ(seen[2].payload, R"({"event":"transfer","id":3})");
  EXPECT_EQ(seen[3].payload, R"({"event":"goingAway"})");
  EXPECT_EQ(status(), R"({"connected":true,"daemonVersion":"0.5.1","error":null,"welcome":)" + welcome + "}");

  // The service drops the connection while a request waits for its reply.
  state_->request(json::Value::Object{{"op", "slow"}}, answers.slot(3));
  EXPECT_EQ(json::to_json(first.next()), R"({"id":4,"op":"slow"})");
  first.close();
  EXPECT_EQ(answers.wait(3), "error: the Norvane daemon closed the connection");
  seen = recorder_.wait_for(5);
  EXPECT_EQ(seen[4].payload, R"({"event":"disconnected"})");
  EXPECT_FALSE(seen[4].connected_then);  // taken down before it was announced

  // The next attempt starts at once; while its handshake waits, the lost connection's welcome remains.
  Peer second = service.accept();
  EXPECT_EQ(status(), R"({"connected":false,"daemonVersion":"0.5.1","error":null,"welcome":)" + welcome + "}");
  second.welcome("0.5.1");
  state_->request(json::Value::Object{{"op", "b"}}, answers.slot(4));
  EXPECT_EQ(json::to_json(second.next()), R"({"id":1,"op":"b"})");  // ids start again per connection
  second.send(R"({"id":1,"ok":true})");
  EXPECT_EQ(answers.wait(4), R"({"id":1,"ok":true})");
  EXPECT_EQ(recorder_.wait_for(6)[5].payload, R"({"event":"connected","welcome":)" + welcome + "}");
  EXPECT_EQ(sleeper_->wait_for(0).size(), 0u);
  for (auto& calls : answers.by_call) EXPECT_EQ(calls.size(), 1u);
  second.close();
  recorder_.wait_for(7);
  finish();
}

TEST_F(Bridge, AConnectionClearsTheLastErrorAndTheWaits) {
  start(1);
  const std::string unreachable =
      R"({"event":"unreachable","message":"could not start the Norvane daemon: No such file or directory"})";
  EXPECT_EQ(sleeper_->wait_for(2), (std::vector<long>{200, 500}));
  FakeService& service = serve();
  sleeper_->release();
  {
    Peer peer = service.accept();
    peer.welcome("0.5.1");
    recorder_.wait_for(2);
    EXPECT_TRUE(status().ends_with(
        R"("error":null,"welcome":{"daemonVersion":"0.5.1","ok":true,"protocol":2,"servers":[],"workspaces":[]}})"));
    service_.reset();
  }
  // The same failure as before the connection is announced again, and the waits start over.
  const auto seen = recorder_.wait_for(4);
  EXPECT_EQ(seen[0].payload, unreachable);
  EXPECT_TRUE(seen[1].payload.starts_with(R"({"event":"connected",)"));
  EXPECT_EQ(seen[2].payload, R"({"event":"disconnected"})");
  EXPECT_EQ(seen[3].payload, unreachable);
  EXPECT_EQ(sleeper_->wait_for(4), (std::vector<long>{200, 500, 200, 500}));
  finish();
}

TEST_F(Bridge, AnOlderServiceIsAskedToRestartAndAnnouncedOnceWhenNew) {
  FakeService& service = serve();
  start(0);
  Peer old = service.accept();
  old.welcome("0.5.0");
  EXPECT_EQ(json::to_json(old.next()), R"({"id":0,"op":"restart"})");
  old.close();
  Peer fresh = service.accept();
  fresh.welcome("0.5.1");
  auto seen = recorder_.wait_for(1);
  EXPECT_TRUE(seen[0].payload.starts_with(R"({"event":"connected","welcome":{"daemonVersion":"0.5.1",)"));
  EXPECT_TRUE(status().starts_with(R"({"connected":true,"daemonVersion":"0.5.1",)"));
  fresh.close();
  recorder_.wait_for(2);
  finish();
}

TEST_F(Bridge, AServiceThatStaysOlderIsUnreachable) {
  FakeService& service = serve();
  start(0);
  for (int i = 0; i < 3; ++i) {
    Peer old = service.accept();
    old.welcome("0.4.9");
    EXPECT_EQ(json::to_json(old.next()), R"({"id":0,"op":"restart"})");
    old.close();
  }
  EXPECT_EQ(recorder_.wait_for(1)[0].payload,
            R"({"event":"unreachable","message":"the Norvane daemon couldn't be restarted at this version"})");
  EXPECT_EQ(sleeper_->wait_for(1), std::vector<long>{200});
  finish();
}

TEST_F(Bridge, FiftyRequestsInFlightAreEachAnsweredToTheirOwnCaller) {
  FakeService& service = serve();
  start(0);
  Peer peer = service.accept();
  peer.welcome("0.5.1");
  recorder_.wait_for(1);
  constexpr int kCount = 50;
  Answers answers;
  std::vector<Done> slots;
  for (int i = 0; i < kCount; ++i) slots.push_back(answers.slot(static_cast<std::size_t>(i)));
  std::vector<std::thread> callers;
  for (int t = 0; t < 5; ++t) {
    callers.emplace_back([&, t] {
      for (int i = t; i < kCount; i += 5)
        state_->request(json::Value::Object{{"op", "echo"}, {"n", i}}, std::move(slots[static_cast<std::size_t>(i)]));
    });
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> seen;  // id, n
  for (int i = 0; i < kCount; ++i) {
    json::Value r = peer.next();
    seen.emplace_back(*r.find("id")->as_i64(), *r.find("n")->as_i64());
  }
  for (auto& c : callers) c.join();
  // Answered last first, each echoing the caller's own number.
  for (auto it = seen.rbegin(); it != seen.rend(); ++it)
    peer.send(R"({"id":)" + std::to_string(it->first) + R"(,"ok":true,"data":)" + std::to_string(it->second) + "}");
  for (int i = 0; i < kCount; ++i) {
    const std::string got = answers.wait(static_cast<std::size_t>(i));
    EXPECT_NE(got.find(R"("data":)" + std::to_string(i) + ","), std::string::npos) << got;
  }
  for (auto& calls : answers.by_call) EXPECT_EQ(calls.size(), 1u);
  peer.close();
  recorder_.wait_for(2);
  finish();
}

TEST_F(Bridge, AnOpThatIsNotAnObjectIsRefusedAndDroppingTheStateFailsWaitingRequestsAtOnce) {
  start(0);  // no wait of its own ends: requests wait for a connection without end
  Answers answers;
  state_->request(json::Value(json::Value::Array{}), answers.slot(0));
  EXPECT_EQ(answers.wait(0), "error: a service request is a JSON object");
  sleeper_->wait_for(1);  // the first attempt has failed
  state_->send(json::Value::Object{}, answers.slot(1));
  state_.reset();
  EXPECT_EQ(answers.wait(1),
            "error: Norvane's background service isn't running: could not start the Norvane daemon: No such file or "
            "directory");
  sleeper_->release();
  expect_loop_ends();
  EXPECT_EQ(answers.by_call[1].size(), 1u);
}

}  // namespace
}  // namespace norvane::desktop::bridge
