// Another person's lock changes reaching a workspace that a front end holds open through its subscription:
// @bo's service hears them on its change stream alone (no command of @bo's runs meanwhile), makes the file
// read-only again, tells the front end, and after the server restarts opens a new stream by itself.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "daemon/client.h"
#include "daemon/frontend/frontend.h"
#include "daemon/paths.h"
#include "e2e_testutil.h"
#include "studio_testutil.h"
#include "testserver_harness.h"
#include "version.h"

namespace norvane::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using FeedClock = std::chrono::steady_clock;

// Well under the 30 s after which a workspace whose feed is down looks at the server on its own: what
// arrives within it came through the change stream.
constexpr auto kFeedBound = 10s;

// A desktop front end of one service: it subscribes to every workspace and collects the events pushed to it.
class SubscribedFrontEnd {
 public:
  explicit SubscribedFrontEnd(const fs::path& config) {
    auto paths = daemon::paths::service_paths(config);
    if (!paths) throw std::runtime_error("no service folder");
    auto token = daemon::frontend::read_token_file(paths->frontend_token_file);
    if (!token) throw std::runtime_error("no front-end token");
    auto fd = daemon::client::open_pipe(daemon::paths::read_address(*paths));
    if (!fd) throw std::runtime_error("no connection: " + fd.error().message());
    auto halves = daemon::client::split(std::move(*fd));
    if (!halves) throw std::runtime_error("split: " + halves.error().message());
    reader_ = std::make_unique<daemon::client::LineReader>(std::move(halves->first));
    writer_ = std::make_unique<daemon::client::Writer>(std::move(halves->second));
    send(json{{"protocol", 2},
              {"clientVersion", std::string(protocol::version::kCurrentText)},
              {"clientKind", "desktop"},
              {"token", *token}});
    std::string line;
    if (reader_->read_line(line, 30s) != daemon::client::LineReader::Status::line ||
        json::parse(line, nullptr, false).value("ok", false) != true)
      throw std::runtime_error("refused: " + line);
    reader_->set_cap(daemon::client::kLineCap);
    reading_ = std::thread([this] { read_lines(); });
    send(json{{"id", 1}, {"op", "subscribe"}, {"workspaces", nullptr}});
  }
  ~SubscribedFrontEnd() {
    stopping_ = true;
    if (reading_.joinable()) reading_.join();
  }

  // Waits up to `bound` for a line that `wanted` accepts, taking every line before it.
  bool wait_for(const std::function<bool(const json&)>& wanted, std::chrono::milliseconds bound) {
    std::unique_lock lock(m_);
    const auto until = FeedClock::now() + bound;
    for (;;) {
      while (!lines_.empty()) {
        const json line = std::move(lines_.front());
        lines_.pop_front();
        if (wanted(line)) return true;
      }
      if (closed_ || (cv_.wait_until(lock, until) == std::cv_status::timeout && lines_.empty())) return false;
    }
  }

 private:
  void send(const json& message) {
    if (writer_->write_all(message.dump() + "\n")) throw std::runtime_error("the connection closed while sending");
  }
  void read_lines() {
    while (!stopping_) {
      std::string line;
      const auto status = reader_->read_line(line, 50ms);
      if (status == daemon::client::LineReader::Status::timeout) continue;
      if (status != daemon::client::LineReader::Status::line) break;
      std::lock_guard lock(m_);
      lines_.push_back(json::parse(line, nullptr, false));
      cv_.notify_all();
    }
    std::lock_guard lock(m_);
    closed_ = true;
    cv_.notify_all();
  }

  std::unique_ptr<daemon::client::LineReader> reader_;
  std::unique_ptr<daemon::client::Writer> writer_;
  std::atomic<bool> stopping_{false};
  std::thread reading_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<json> lines_;
  bool closed_ = false;
};

bool writable(const fs::path& file) {
  return (fs::status(file).permissions() & fs::perms::owner_write) != fs::perms::none;
}

// Polls `done` until it holds or `bound` passed.
bool within(std::chrono::milliseconds bound, const std::function<bool()>& done) {
  const auto until = FeedClock::now() + bound;
  while (!done()) {
    if (FeedClock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Whether the server has been asked for a change stream since it started.
bool stream_asked(const testserver::harness::TestServer& server) {
  auto log = server.requests();
  if (!log) return false;
  for (const json& r : *log)
    if (r.value("method", "") == "GET" && r.value("target", "") == "/api/changes") return true;
  return false;
}

using ChangeFeed = StudioTest;

TEST_F(ChangeFeed, AForcedUnlockReachesAHeldWorkspaceBeforeAndAfterTheServerRestarts) {
  for (const char* name : {"a.txt", "b.txt"}) write_file(ann_ws / name, std::string(name) + "\n");
  ASSERT_EQ(as_ann({"add"}, ann_ws).code, 0);
  const Result submitted = as_ann({"submit", "-m", "Two files"}, ann_ws);
  ASSERT_EQ(submitted.code, 0) << submitted.err;
  const std::string not_linked = link_bo();
  ASSERT_TRUE(not_linked.empty()) << not_linked;
  const Result pulled = as_bo({"pull"}, bo_ws);
  ASSERT_EQ(pulled.code, 0) << pulled.err;
  const Result checked_out = as_bo({"checkout", "a.txt", "b.txt"}, bo_ws);
  ASSERT_EQ(checked_out.code, 0) << checked_out.err;
  ASSERT_TRUE(writable(bo_ws / "a.txt"));
  ASSERT_TRUE(writable(bo_ws / "b.txt"));
  ASSERT_NE(service_pid(bo->config()), 0);

  // @bo's desktop program holds his workspace open; from here on @bo runs no command.
  SubscribedFrontEnd front(bo->config());
  ASSERT_TRUE(front.wait_for([](const json& l) { return l.value("id", -1) == 1 && l.value("ok", false); }, 30s));

  struct Round {
    const char* file;
    bool restart_first;
  };
  for (const Round& round : {Round{"a.txt", false}, Round{"b.txt", true}}) {
    SCOPED_TRACE(round.file);
    if (round.restart_first) {
      ASSERT_TRUE(server->restart()) << "the test server did not come back";
      EXPECT_TRUE(within(kFeedBound, [&] { return stream_asked(*server); }))
          << "no new change stream after the server came back";
    }
    const Result unlocked = as_ann({"unlock", "-f", round.file}, ann_ws);
    ASSERT_EQ(unlocked.code, 0) << unlocked.err;
    const std::string warning = std::string("@ann released your lock on ") + round.file;
    EXPECT_TRUE(front.wait_for(
        [&](const json& l) { return l.value("event", "") == "notice" && l.dump().find(warning) != std::string::npos; },
        kFeedBound))
        << "the front end was not told";
    EXPECT_TRUE(within(kFeedBound, [&] { return !writable(bo_ws / round.file); })) << "the file stayed writable";
  }
}

}  // namespace
}  // namespace norvane::e2e
