#include "daemon/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "daemon/testutil.h"
#include "platform/local_socket.h"

namespace norvane::daemon::client {
namespace {

using namespace std::chrono_literals;
using Status = LineReader::Status;

struct Pair {
  LineReader reader;
  Writer writer;
  platform::UniqueFd peer;  // the service's end
};

Pair connected(std::size_t cap = kLineCap) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto halves = split(platform::UniqueFd(fds[0]));
  EXPECT_TRUE(halves);
  halves->first.set_cap(cap);
  return Pair{std::move(halves->first), std::move(halves->second), platform::UniqueFd(fds[1])};
}

void send_raw(const Pair& p, std::string_view bytes) {
  ASSERT_EQ(::write(p.peer.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

TEST(LineTransport, MessagesAreCompactLines) {
  Pair p = connected();
  ASSERT_FALSE(write_message(p.writer, json::Value::Object{{"op", "welcome"}, {"id", 1}}));
  char buffer[64] = {};
  const ssize_t got = ::read(p.peer.get(), buffer, sizeof buffer);
  EXPECT_EQ(std::string_view(buffer, static_cast<std::size_t>(got)), "{\"id\":1,\"op\":\"welcome\"}\n");
}

TEST(LineTransport, ReadingMessages) {
  struct Case {
    std::string_view bytes;  // one line as sent
    std::optional<std::string_view> message;
  };
  const Case cases[] = {
      {"{\"ok\":true}\r\n", "{\"ok\":true}"},
      {" 5 \n", "5"},
      {"\n", std::nullopt},
      {"{\"ok\":\n", std::nullopt},
      {"\"\xFF\"\n", std::nullopt},
      {"[1] x\n", std::nullopt},
  };
  for (const Case& c : cases) {
    Pair p = connected();
    send_raw(p, c.bytes);
    auto message = read_message(p.reader, 1s);
    if (c.message)
      EXPECT_EQ(json::to_json(*message), *c.message) << c.bytes;
    else
      EXPECT_FALSE(message) << c.bytes;
  }
}

TEST(LineTransport, LinesSplitAcrossReadsAndSeveralInOneRead) {
  Pair p = connected();
  send_raw(p, "{\"a\":");
  // The first half is read and kept while the rest hasn't been sent yet.
  std::string line;
  for (int i = 0; i < 1000 && p.reader.buffered() == 0; ++i) ASSERT_EQ(p.reader.read_line(line, 10ms), Status::timeout);
  EXPECT_EQ(p.reader.buffered(), 5u);
  send_raw(p, "1}\n2\n3");
  EXPECT_EQ(p.reader.read_line(line, 2s), Status::line);
  EXPECT_EQ(line, "{\"a\":1}");
  EXPECT_EQ(p.reader.read_line(line, 1s), Status::line);
  EXPECT_EQ(line, "2");
  EXPECT_EQ(p.reader.read_line(line, 20ms), Status::timeout);
  p.peer = platform::UniqueFd();
  EXPECT_EQ(p.reader.read_line(line, 1s), Status::end);  // "3" never ended
  EXPECT_FALSE(read_message(p.reader, 1s));
}

// Lines far longer than one read arrive whole, with the lines that follow them in the same reads;
// a view stays valid until the next read, and the room made for the first long line serves the next.
TEST(LineTransport, LongLinesArriveWholeAndShortOnesAfterThem) {
  Pair p = connected();
  const std::string first(3 << 20, 'a'), second((3 << 20) + 17, 'b');
  std::thread service([&] {
    const std::string bytes = first + "\r\nshort\n" + second + "\n\"\xC3\xA9\"\n";
    (void)::send(p.peer.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  });
  std::string_view line;
  ASSERT_EQ(p.reader.read_line_view(line, 5s), Status::line);
  EXPECT_EQ(line.size(), first.size());
  EXPECT_EQ(line, first);
  ASSERT_EQ(p.reader.read_line_view(line, 5s), Status::line);
  EXPECT_EQ(line, "short");
  std::string copied;
  ASSERT_EQ(p.reader.read_line(copied, 5s), Status::line);
  EXPECT_EQ(copied, second);
  ASSERT_EQ(p.reader.read_line_view(line, 5s), Status::line);
  EXPECT_EQ(line, "\"\xC3\xA9\"");
  service.join();
  EXPECT_EQ(p.reader.read_line_view(line, 20ms), Status::timeout);
  EXPECT_EQ(p.reader.buffered(), 0u);
}

TEST(LineTransport, ASilentPipeTimesOut) {
  Pair p = connected();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(read_message(p.reader, 100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

// A line longer than the cap fails the connection once the cap is passed, with no more than one read
// buffer beyond it held.
TEST(LineTransport, ALineLongerThanTheCapClosesTheReader) {
  constexpr std::size_t kCap = 64 * 1024;
  Pair p = connected(kCap);
  std::thread flood([&] {
    const std::string chunk(4096, 'x');
    for (int i = 0; i < 64; ++i)
      if (::send(p.peer.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
  });
  std::string line;
  EXPECT_EQ(p.reader.read_line(line, 5s), Status::failed);
  EXPECT_EQ(p.reader.buffered(), 0u);
  EXPECT_NE(p.reader.read_line(line, 10ms), Status::line);
  flood.join();  // the connection was shut, so the flood ends
  EXPECT_TRUE(write_message(p.writer, json::Value(1)));

  // Exactly at the cap is still a line.
  Pair q = connected(8);
  send_raw(q, "12345678\n123456789\n");
  EXPECT_EQ(q.reader.read_line(line, 1s), Status::line);
  EXPECT_EQ(line, "12345678");
  EXPECT_EQ(q.reader.read_line(line, 1s), Status::failed);
}

TEST(LineTransport, AFreshConnectionReadsItsHandshakeLineUnderTheSmallCap) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto halves = split(platform::UniqueFd(fds[0]));
  platform::UniqueFd peer(fds[1]);
  const std::string at_cap = "\"" + std::string(kHandshakeLineCap - 2, 'a') + "\"\n";
  const std::string past_cap = "\"" + std::string(kHandshakeLineCap - 1, 'a') + "\"\n";
  std::thread service([&] {
    (void)::send(peer.get(), at_cap.data(), at_cap.size(), MSG_NOSIGNAL);
    (void)::send(peer.get(), past_cap.data(), past_cap.size(), MSG_NOSIGNAL);
  });
  EXPECT_TRUE(read_message(halves->first, 5s));
  EXPECT_FALSE(read_message(halves->first, 5s));
  service.join();
}

TEST(LineTransport, WritingToAClosedPeerIsAnError) {
  Pair p = connected();
  p.peer = platform::UniqueFd();
  EXPECT_TRUE(write_message(p.writer, json::Value(1)));
}

// The tries run on a clock of the test's own, which only the pauses move.
struct PausingClock {
  std::chrono::steady_clock::time_point now{};
  std::vector<std::chrono::milliseconds> pauses;
  std::function<void(std::size_t)> during;  // runs in the pause of that number
  OpenSettings settings(std::chrono::milliseconds deadline) {
    OpenSettings s;
    s.busy_deadline = deadline;
    s.now = [this] { return now; };
    s.pause = [this](std::chrono::milliseconds d) {
      pauses.push_back(d);
      if (during) during(pauses.size());
      now += d;
    };
    return s;
  }
};

TEST(OpenPipe, AMissingPipeFailsAtOnceAndABusyOneIsWaitedOut) {
  testing::ScratchFolder scratch;
  PausingClock missing;
  EXPECT_EQ(open_pipe("\\\\.\\pipe\\norvane-none", missing.settings(100ms)).error(),
            std::errc::no_such_file_or_directory);
  EXPECT_TRUE(missing.pauses.empty());

  const std::string name = "\\\\.\\pipe\\norvane-busy";
  auto listener = platform::LocalListener::listen(name, 0);
  ASSERT_TRUE(listener);
  std::vector<platform::UniqueFd> queued;
  for (auto c = platform::connect_local(name); c; c = platform::connect_local(name)) queued.push_back(std::move(*c));
  // Busy past the deadline: tried again after each pause until the deadline, then the busy error.
  PausingClock busy;
  EXPECT_EQ(open_pipe(name, busy.settings(100ms)).error(), std::errc::resource_unavailable_try_again);
  EXPECT_EQ(busy.pauses, std::vector<std::chrono::milliseconds>(5, 20ms));
  // Freed within the deadline: open at the next try.
  PausingClock freed;
  freed.during = [&](std::size_t n) {
    if (n == 3) (void)listener->accept();
  };
  EXPECT_TRUE(open_pipe(name, freed.settings(100ms)));
  EXPECT_EQ(freed.pauses.size(), 3u);
}

}  // namespace
}  // namespace norvane::daemon::client
