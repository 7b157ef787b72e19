// The pipe transport against a scripted server on the service's own kind of local socket.
#include "NorvanePipe.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/local_socket.h"

namespace {

namespace fs = std::filesystem;

// A test runs against a fresh runtime folder that XDG_RUNTIME_DIR points to, so the plug-in's side
// looks for the socket there and not where a running service may listen.
class Pipe : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/norvane-pipe-XXXXXX";
    runtime_ = ::mkdtemp(pattern);
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    // Copied because setenv may invalidate the pointer; unset and empty are kept apart so that
    // TearDown can restore either.
    saved_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    auto listener = norvane::platform::LocalListener::listen(name_.ToUtf8());
    ASSERT_TRUE(listener.has_value()) << listener.error().message();
    listener_ = std::move(*listener);
  }
  void TearDown() override {
    if (saved_)
      ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
    std::error_code ignored;
    fs::remove_all(runtime_, ignored);
  }

  // Opens the plug-in's side and accepts it on the server's.
  TUniquePtr<FNorvanePipe> connect() {
    // One thread can do both halves: on a Unix socket, connect succeeds once the connection is
    // queued, before accept takes it.
    FString error;
    TUniquePtr<FNorvanePipe> pipe = FNorvanePipe::Open(name_, error);
    EXPECT_TRUE(pipe.IsValid()) << error.ToUtf8();
    auto accepted = listener_.accept();
    EXPECT_TRUE(accepted.has_value());
    server_ = std::move(*accepted);
    return pipe;
  }
  void send(std::string_view bytes) { ASSERT_FALSE(norvane::platform::send_all(server_.get(), bytes)); }
  // Waits until the plug-in's side has taken in every byte sent so far.
  void wait_until_read() {
    int unread = 1;
    // On a Unix socket SIOCOUTQ counts sent bytes until the peer has received them, so zero means
    // the other side's recv took them all. A failing ioctl ends the wait too.
    while (::ioctl(server_.get(), SIOCOUTQ, &unread) == 0 && unread > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  fs::path runtime_;
  std::optional<std::string> saved_;
  FString name_ = FString::Printf(TEXT("\\\\.\\pipe\\norvane-test-%d"), static_cast<int32>(::getpid()));
  norvane::platform::LocalListener listener_;
  norvane::platform::UniqueFd server_;
};

struct Read {
  bool ok;
  std::string line, error;
};

Read read_line(FNorvanePipe& pipe) {
  FString line, error;
  const bool ok = pipe.ReadLine(line, error);
  return {ok, line.ToUtf8(), error.ToUtf8()};
}

TEST_F(Pipe, SeveralLinesInOneReadThenAnOrderlyEnd) {
  auto pipe = connect();
  send("first\nsecond\r\nthird  \n");
  EXPECT_EQ(read_line(*pipe).line, "first");
  // The rest is already here: the next lines come without the server, which is gone now.
  server_ = norvane::platform::UniqueFd();
  // Initialisers in one declaration run from left to right, so the three reads happen in this
  // order.
  Read second = read_line(*pipe), third = read_line(*pipe), end = read_line(*pipe);
  EXPECT_TRUE(second.ok && third.ok);
  EXPECT_EQ(second.line, "second");  // without its carriage return
  EXPECT_EQ(third.line, "third");    // without its trailing spaces
  EXPECT_FALSE(end.ok);
  EXPECT_EQ(end.error, "");
  // The end is lasting: recv gives 0 again.
  EXPECT_FALSE(read_line(*pipe).ok);
}

TEST_F(Pipe, ALineSplitAcrossReadsArrivesWhole) {
  auto pipe = connect();
  const std::string text = "{\"workspace\":\"/projects/M\xc3\xb6nd\"}";
  const std::size_t split = text.find('\xc3') + 1;  // between the two bytes of ö
  auto first = std::async(std::launch::async, [&] { return read_line(*pipe); });
  send(text.substr(0, split));
  // Without this wait both halves could arrive in one read, and the split would go untested.
  wait_until_read();
  send(text.substr(split) + "\n");
  EXPECT_EQ(first.get().line, text);

  // A line longer than one read.
  const std::string long_line(10000, 'x');
  // With the newline these are 10001 bytes, which take at least three reads of 4096.
  send(long_line + "\n");
  EXPECT_EQ(read_line(*pipe).line, long_line);
}

TEST_F(Pipe, ACloseFromAnotherThreadWakesABlockedRead) {
  auto pipe = connect();
  auto blocked = std::async(std::launch::async, [&] { return read_line(*pipe); });
  // The read may not have begun yet; then Enter refuses it, with the same result: false and no
  // error.
  pipe->Close();
  const Read result = blocked.get();
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "");
  EXPECT_FALSE(pipe->IsOpen());
  pipe->Close();  // again: nothing

  FString error;
  EXPECT_FALSE(pipe->WriteLine(TEXT("{}"), error));
  EXPECT_EQ(error.ToUtf8(), "not connected");
}

TEST_F(Pipe, WritesWholeUtf8LinesEndedByANewline) {
  auto pipe = connect();
  FString error;
  // The accented letter becomes two bytes, so 14 characters go out as 15 bytes and the newline.
  ASSERT_TRUE(pipe->WriteLine(TEXT("{\"token\":\"h\u00e9\"}"), error)) << error.ToUtf8();
  char buffer[64];
  auto got = norvane::platform::read_some(server_.get(), buffer);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string(buffer, *got), "{\"token\":\"h\xc3\xa9\"}\n");
  EXPECT_EQ(error.ToUtf8(), "");
}

TEST_F(Pipe, OpeningFails) {
  FString error;
  // lstat finds no file at the derived path: ENOENT, 2.
  EXPECT_FALSE(FNorvanePipe::Open(TEXT("\\\\.\\pipe\\norvane-nobody-here"), error).IsValid());
  EXPECT_EQ(error.ToUtf8(), "could not open \\\\.\\pipe\\norvane-nobody-here (2)");
  // The leading dot fails PlainName before any path is built: EINVAL, 22.
  EXPECT_FALSE(FNorvanePipe::Open(TEXT("\\\\.\\pipe\\..\\elsewhere"), error).IsValid());
  EXPECT_EQ(error.ToUtf8(), "could not open \\\\.\\pipe\\..\\elsewhere (22)");
}

TEST_F(Pipe, APeerOfAnotherUserIsRefusedBeforeAnythingIsWritten) {
  FString error;
  // The socket file belongs to the current user, so expecting the next user id fails at the owner
  // check, before a socket is made: EACCES, 13.
  EXPECT_FALSE(FNorvanePipe::Open(name_, error, ::geteuid() + 1).IsValid());
  EXPECT_EQ(error.ToUtf8(), name_.ToUtf8().insert(0, "could not open ") + " (13)");
}

TEST_F(Pipe, NamesTheSocketFileTheServiceListensOn) {
  // Both sides derive the path on their own, so a change to the rule on one side alone shows here.
  for (const char* name : {"\\\\.\\pipe\\norvane-0a1b-2c3d", "\\\\.\\pipe\\x"}) {
    FString path;
    int32 error = 0;
    ASSERT_TRUE(FNorvanePipe::SocketPathOf(FString::FromUtf8(name), path, error));
    EXPECT_EQ(path.ToUtf8(), norvane::platform::socket_path(name)->string());
  }
}

}  // namespace
