// Load on one background service: fifty front ends at once, each sending a mix of status, tree, refresh and
// small submits over its own connection for a bounded time. Every request must be answered, each reply on
// the connection that asked and with its id. NORVANE_LOAD_FILES (2,000 unless given) sets the workspace's
// size and NORVANE_LOAD_SECONDS (8) the time; the service's resident memory before, after, once it has been idle
// long enough to give freed memory back, and its peak are printed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "daemon/client.h"
#include "daemon/frontend/frontend.h"
#include "daemon/paths.h"
#include "e2e_testutil.h"
#include "testserver_harness.h"
#include "version.h"

namespace norvane::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// An unset variable gives the fallback. One that is set but does not start with a number gives 0,
// because strtoull reports no conversion as 0.
std::size_t from_env(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  return text ? std::strtoull(text, nullptr, 10) : fallback;
}

// Reads to the end of the stream without asking for a size first, which matters for files under
// /proc, whose reported size is 0. A file that cannot be opened yields an empty string.
std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A line of /proc/PID/status in KiB ("VmRSS", "VmHWM").
std::size_t status_kib(int pid, const std::string& key) {
  // Once a process is gone its status file cannot be opened, so the loop finds no line and the
  // result is 0, the same as for an absent key.
  std::istringstream lines(read_all("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(key + ":")) return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
  return 0;
}

// One front end: its own connection, one request at a time.
class FrontEnd {
 public:
  // Connects, splits the connection into a reading and a writing half, and completes the handshake
  // before returning, so a constructed object is ready for ask(). Each failure throws, and the
  // thread that builds the object turns that into a recorded fault.
  FrontEnd(const daemon::paths::ServicePaths& paths, std::string token) {
    auto fd = daemon::client::open_pipe(daemon::paths::read_address(paths));
    if (!fd) throw std::runtime_error("no connection: " + fd.error().message());
    auto halves = daemon::client::split(std::move(*fd));
    if (!halves) throw std::runtime_error("split: " + halves.error().message());
    reader_ = std::make_unique<daemon::client::LineReader>(std::move(halves->first));
    writer_ = std::make_unique<daemon::client::Writer>(std::move(halves->second));
    const json hello{{"protocol", 2},
                     {"clientVersion", std::string(protocol::version::kCurrentText)},
                     {"clientKind", "cli"},
                     {"token", std::move(token)}};
    // The handshake has no id to compare, so it goes through exchange() directly and not through
    // ask().
    const json welcome = exchange(hello);
    if (welcome.value("ok", false) != true) throw std::runtime_error("refused: " + welcome.dump());
    reader_->set_cap(daemon::client::kLineCap);  // past the handshake, replies may be long
  }

  // Sends the request and answers the reply that carries its id; a reply with another id is a fault.
  json ask(std::int64_t id, json request) {
    // The request is taken by value, so the id is set on this call's own copy.
    request["id"] = id;
    json reply = exchange(request);
    // A reply without an id counts as -1, which never matches, since the ids used here start at 0.
    // A line that was not valid JSON makes value() throw, so it ends as a fault too.
    if (reply.value("id", std::int64_t{-1}) != id)
      throw std::runtime_error("a reply for another request: " + reply.dump());
    return reply;
  }

 private:
  json exchange(const json& message) {
    // write_all yields something true on failure. The newline ends the message, as the protocol is
    // one JSON document per line.
    if (writer_->write_all(message.dump() + "\n")) throw std::runtime_error("the connection closed while sending");
    for (;;) {
      std::string line;
      // The 120 s apply to each line, so an event that arrives in between starts the wait afresh.
      if (reader_->read_line(line, 120s) != daemon::client::LineReader::Status::line)
        throw std::runtime_error("no answer to " + message.dump());
      json answer = json::parse(line, nullptr, false);
      if (answer.is_object() && answer.contains("event")) continue;  // events are no answers
      return answer;
    }
  }
  std::unique_ptr<daemon::client::LineReader> reader_;
  std::unique_ptr<daemon::client::Writer> writer_;
};

TEST(Load, FiftyFrontEndsAreEachAnsweredOnTheirOwnConnection) {
  const std::size_t files = from_env("NORVANE_LOAD_FILES", 2000);
  const auto seconds = std::chrono::seconds(from_env("NORVANE_LOAD_SECONDS", 8));
  constexpr int kFrontEnds = 50;

  auto started = testserver::harness::TestServer::start();
  ASSERT_TRUE(started) << started.error();
  auto server = std::move(*started);
  const fs::path root = testserver::harness::make_temp_dir("norvane-load-");
  {
    // The inner block ends this user's lifetime before the directory under it is removed at the
    // end of the test.
    User ann(root / "ann");
    const Vars pw{{"NORVANE_PASSWORD", "ann-password-1"}};
    ASSERT_EQ(ann.run({"setup", server->http_origin(), server->setup_code(), "--user", "@ann"}, ann.home(), pw).code,
              0);
    const fs::path ws = root / "ann" / "Moon";
    for (std::vector<std::string> args :
         {std::vector<std::string>{"addproject", "Moon"}, {"assignmember", "@ann", "Moon"}, {"link", "Moon", ws}}) {
      Result r = ann.run(args, ann.home(), pw);
      ASSERT_EQ(r.code, 0) << args[0] << ": " << r.err;
    }
    for (std::size_t i = 0; i < files; ++i) {
      // Spreads the files over at most 100 directories: file 1234 becomes set34/f1234.txt, and
      // 2,000 files make 20 in each.
      const fs::path file = ws / "Content" / ("set" + std::to_string(i % 100)) / ("f" + std::to_string(i) + ".txt");
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "file " << i << "\n";
    }
    Result added = ann.run({"add", "Content"}, ws);
    ASSERT_EQ(added.code, 0) << added.err;
    Result submitted = ann.run({"submit", "-m", "The files", "Content"}, ws);
    ASSERT_EQ(submitted.code, 0) << submitted.err;
    // The threads write their files here, and an ofstream does not create missing directories.
    fs::create_directories(ws / "load");

    const int pid = service_pid(ann.config());
    ASSERT_NE(pid, 0) << "no background service runs";
    auto paths = daemon::paths::service_paths(ann.config());
    ASSERT_TRUE(paths);
    auto token = daemon::frontend::read_token_file(paths->frontend_token_file);
    ASSERT_TRUE(token);
    // Taken after the initial submit and before any front end connects, so the setup's own cost is
    // already in the baseline.
    const std::size_t rss_before = status_kib(pid, "VmRSS");

    std::atomic<std::size_t> answered{0};
    std::mutex faults_m;
    std::vector<std::string> faults;
    // Fixed before the threads start, so connecting uses up part of the time. It is tested only
    // between rounds, so a round already begun runs to its end.
    const auto deadline = std::chrono::steady_clock::now() + seconds;
    std::vector<std::thread> threads;
    for (int t = 0; t < kFrontEnds; ++t) {
      // Everything but t is captured by reference. That holds because the threads are joined
      // before those locals go out of scope; an ASSERT that returned before the join would break
      // it.
      threads.emplace_back([&, t] {
        try {
          FrontEnd front(*paths, *token);
          const std::string mine = "load/t" + std::to_string(t) + ".txt";
          const auto command = [&](std::vector<std::string> argv) {
            return json{{"op", "command"}, {"argv", std::move(argv)}, {"cwd", ws.string()}, {"env", json::object()}};
          };
          bool submitted_once = false;
          for (std::int64_t k = 0; std::chrono::steady_clock::now() < deadline; ++k) {
            // Gives each front end its own range of ids: t = 3, k = 5 makes 3000005. A reply
            // delivered to the wrong connection therefore shows up as a wrong id in ask().
            const std::int64_t id = t * 1'000'000 + k;
            json reply;
            switch (k % 4) {
              case 0:
                reply = front.ask(id, command({"status"}));
                break;
              case 1:
                reply = front.ask(id, json{{"op", "tree"}, {"workspace", ws.string()}});
                break;
              case 2:
                reply = front.ask(id, json{{"op", "refresh"}, {"workspace", ws.string()}});
                break;
              default: {
                // A small submit of this front end's own file.
                if (submitted_once) {
                  json out = front.ask(id, command({"checkout", mine}));
                  if (out["data"]["code"] != 0) throw std::runtime_error("checkout: " + out.dump());
                }
                // The round number changes the content each time (rounds 3, 7, 11), so each submit
                // has a real change to carry.
                std::ofstream(ws / mine) << "round " << k << "\n";
                if (!submitted_once) {
                  // The add shares its round with the submit below, so it takes an offset id: for
                  // t = 3 in round 3, 3500003 against 3000003.
                  json out = front.ask(id + 500'000, command({"add", mine}));
                  if (out["data"]["code"] != 0) throw std::runtime_error("add: " + out.dump());
                }
                reply = front.ask(id, command({"submit", "-m", "Load " + std::to_string(t), mine}));
                // A missing code reads as null, which differs from 0, so a submit must report
                // success explicitly.
                if (reply["data"]["code"] != 0) throw std::runtime_error("submit: " + reply.dump());
                submitted_once = true;
              }
            }
            if (reply.value("ok", false) != true) throw std::runtime_error("refused: " + reply.dump());
            // Here "ok" tells that the service took the request, and the code how the command
            // ended. Replies without a code pass this check.
            if (reply["data"].is_object() && reply["data"].contains("code") && reply["data"]["code"] != 0)
              throw std::runtime_error("failed: " + reply.dump());
            // Counts rounds, not requests: a submit round adds one although it sends two requests.
            ++answered;
          }
        } catch (const std::exception& e) {
          // A fault ends only this front end; the others carry on until the deadline. Faults are
          // collected here and reported from the main thread after the join.
          std::lock_guard lock(faults_m);
          faults.push_back("front end " + std::to_string(t) + ": " + e.what());
        }
      });
    }
    for (auto& th : threads) th.join();
    for (const auto& fault : faults) ADD_FAILURE() << fault;
    EXPECT_GT(answered.load(), static_cast<std::size_t>(kFrontEnds));

    // Each FrontEnd was destroyed when its thread finished, so the connections are closed on this
    // side by now.
    const std::size_t rss_after = status_kib(pid, "VmRSS");
    // With every front end gone, the service gives the memory it freed back after 5 s of idleness.
    std::this_thread::sleep_for(std::chrono::milliseconds(6500));
    // The idle and peak figures are read while these arguments are evaluated, hence after the
    // sleep. VmHWM covers the process's whole life, including the initial submit.
    std::printf(
        "load: %d front ends, %zu files, %zu answers in %lld s; service RSS %zu KiB before, %zu KiB after, "
        "%zu KiB once idle, peak %zu KiB\n",
        kFrontEnds, files, answered.load(), static_cast<long long>(seconds.count()), rss_before, rss_after,
        status_kib(pid, "VmRSS"), status_kib(pid, "VmHWM"));
  }
  std::error_code ec;
  // With an error code passed in, a failed removal does not throw and leaves the test's result
  // alone.
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace norvane::e2e
