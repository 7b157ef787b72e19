// Round trips of front-end requests over the local socket: one connection asking one request after
// another, and eight connections asking at once, through the whole client path (the connection's
// writer and reader, the request reader on the service side, the reply line). Beside them, a plain
// echo of a line of the same size over a bare Unix socket pair, the floor under the others.
// Each run reports requests per second and the median latency of one round trip.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "daemon/client.h"
#include "daemon/frontend/frontend.h"
#include "daemon/messages/messages.h"
#include "platform/local_socket.h"

namespace {

using namespace norvane;
using namespace norvane::daemon;
using Clock = std::chrono::steady_clock;

const std::string kPipe = "\\\\.\\pipe\\norvane-bench";

// Answers every request line of every connection with an empty success reply, one thread per connection.
class EchoService {
 public:
  EchoService() {
    root_ = std::filesystem::temp_directory_path() / ("nvb-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_);
    ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    listener_ = std::move(*platform::LocalListener::listen(kPipe));
    std::thread([this] {
      for (;;) {
        auto stream = listener_.accept();
        if (!stream) continue;
        std::thread(serve, std::move(*stream)).detach();
      }
    }).detach();
  }

 private:
  static void serve(platform::UniqueFd stream) {
    auto halves = client::split(std::move(stream));
    halves->first.set_cap(client::kLineCap);
    std::string line;
    while (halves->first.read_line(line) == client::LineReader::Status::line) {
      auto request = messages::Request::from_line(line);
      const std::int64_t id = request ? request->id : messages::lenient_id(line);
      if (halves->second.write_all(messages::Reply::ok_line(id, json::Value::Object{}) + "\n")) return;
    }
  }
  std::filesystem::path root_;
  platform::LocalListener listener_;
};

EchoService& service() {
  static EchoService s;
  return s;
}

frontend::Connection open_connection() {
  service();
  auto halves = client::split(std::move(*client::open_pipe(kPipe)));
  return frontend::Connection::make(std::move(halves->first), std::move(halves->second), nullptr, false, {});
}

const json::Value& request_body() {
  static const json::Value body = json::Value::Object{{"op", "refresh"}, {"workspace", "/home/ann/work/Game"}};
  return body;
}

void report(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(micros.size()), benchmark::Counter::kIsRate);
}

void BM_RequestOneConnection(benchmark::State& state) {
  static frontend::Connection connection = open_connection();
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto reply = connection.request(request_body());
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!reply) state.SkipWithError(reply.error().c_str());
  }
  report(state, micros);
}
BENCHMARK(BM_RequestOneConnection)->UseRealTime();

// Eight threads, each with a connection of its own; rates are summed over the threads.
void BM_RequestEightConnections(benchmark::State& state) {
  static std::vector<frontend::Connection> connections = [] {
    std::vector<frontend::Connection> all;
    for (int i = 0; i < 8; ++i) all.push_back(open_connection());
    return all;
  }();
  const frontend::Connection& connection = connections[static_cast<std::size_t>(state.thread_index())];
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto reply = connection.request(request_body());
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!reply) state.SkipWithError(reply.error().c_str());
  }
  report(state, micros);
}
BENCHMARK(BM_RequestEightConnections)->Threads(8)->UseRealTime();

// The floor: one line out and one line back over a bare socket pair, no JSON, no bookkeeping.
void BM_PlainUnixEcho(benchmark::State& state) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  const std::string line = json::to_json(request_body()) + "\n";
  std::thread echo([fd = fds[1]] {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0 || ::write(fd, buffer, static_cast<std::size_t>(got)) != got) return;
    }
  });
  std::vector<double> micros;
  char buffer[4096];
  for (auto _ : state) {
    const auto start = Clock::now();
    (void)::write(fds[0], line.data(), line.size());
    std::size_t got = 0;
    while (got < line.size()) {
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ::shutdown(fds[0], SHUT_RDWR);
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
  report(state, micros);
}
BENCHMARK(BM_PlainUnixEcho)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
