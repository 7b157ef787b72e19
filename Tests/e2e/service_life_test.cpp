// The background service's life as commands meet it: started by the command that found none, and what that
// command's caller handed it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "e2e_testutil.h"
#include "testserver_harness.h"

namespace norvane::e2e {
namespace {

// Whether the read end of a pipe reaches its end (every write end closed) before the deadline.
bool pipe_ends_within(int fd, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
  }
}

// A caller that reads a command's output through a pipe it handed on beside the standard streams (a
// script's `3>&1 | ...`, a build tool's own pipe) waits for that pipe's end. The command ends, but the
// service it started kept the pipe open for as long as it ran, and the caller hung.
TEST(ServiceLife, TheStartedServiceKeepsNoneOfTheCallersFiles) {
  const auto home = testserver::harness::make_temp_dir("norvane-e2e-");
  {
    User user(home);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);  // inherited by the command, as a shell passes a descriptor on
    Result started = user.run({"whoami", "--json"}, home);
    ::close(ends[1]);
    EXPECT_EQ(started.code, 3) << started.out << started.err;  // nobody is signed in
    ASSERT_NE(service_pid(user.config()), 0) << "the command started no service";
    EXPECT_TRUE(pipe_ends_within(ends[0], std::chrono::seconds(20))) << "the service still holds the caller's pipe";
    ::close(ends[0]);
  }
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace norvane::e2e
