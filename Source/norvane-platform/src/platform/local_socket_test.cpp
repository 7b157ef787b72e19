/*
 * Runs the socket functions against real sockets in a temporary runtime folder. Client and server
 * share one thread: the kernel queues a connection until accept() takes it, so connect_local() can
 * return first. Users other than our own are imitated by passing a different expected id or by
 * changing a folder's owner. Pipe names resolve through XDG_RUNTIME_DIR, which the fixture sets
 * before each test and clears afterwards.
 */
#include "platform/local_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/files.h"

namespace norvane::platform {
namespace {

namespace fs = std::filesystem;

// Each test gets its own runtime folder, so that its sockets live beside nobody else's.
class LocalSocket : public testing::Test {
 protected:
  // The process id keeps parallel test processes apart, and the removal clears what a crashed run
  // with the same id may have left.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("local_socket_test_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(root_);
  }
  fs::path root_;
};

mode_t socket_mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(LocalSocket, PipeNamesMapToFilesInAnOwnerOnlyFolder) {
  auto path = socket_path("\\\\.\\pipe\\norvane-abc-123");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, root_ / "norvane" / "norvane-abc-123");
  EXPECT_EQ(socket_mode_of(root_ / "norvane"), 0700u);
  // In turn: no prefix, an empty name, a slash, a leading dot and a space.
  for (const char* bad : {"norvane-abc", "\\\\.\\pipe\\", "\\\\.\\pipe\\a/b", "\\\\.\\pipe\\..", "\\\\.\\pipe\\a b"})
    EXPECT_EQ(socket_path(bad).error(), std::errc::invalid_argument) << bad;
}

TEST_F(LocalSocket, ConnectsAndBothEndsKnowThePeer) {
  const std::string name = "\\\\.\\pipe\\norvane-t1";
  auto listener = LocalListener::listen(name);
  ASSERT_TRUE(listener) << listener.error().message();
  // Masking with 077 keeps the group and other bits, none of which may be set.
  EXPECT_EQ(socket_mode_of(*socket_path(name)) & 077, 0u);
  auto client = connect_local(name);
  ASSERT_TRUE(client) << client.error().message();
  auto served = listener->accept();
  ASSERT_TRUE(served);
  EXPECT_EQ(*peer_uid(served->get()), ::geteuid());
  ASSERT_EQ(::write(client->get(), "x", 1), 1);
  char c = 0;
  ASSERT_EQ(::read(served->get(), &c, 1), 1);
  EXPECT_EQ(c, 'x');
}

TEST_F(LocalSocket, MissingPipeFailsAtOnceAndTheListenerRemovesItsFile) {
  const std::string name = "\\\\.\\pipe\\norvane-gone";
  {
    // The inner scope ends the listener's life, and its destructor must remove the file before the
    // checks below.
    auto listener = LocalListener::listen(name);
    ASSERT_TRUE(listener);
    EXPECT_TRUE(fs::exists(*socket_path(name)));
  }
  EXPECT_FALSE(fs::exists(*socket_path(name)));
  EXPECT_EQ(connect_local(name).error(), std::errc::no_such_file_or_directory);
}

// The other user is played by a user id that is not ours: both ends drop such a peer.
TEST_F(LocalSocket, AnotherUsersPeerIsRefusedAtBothEnds) {
  const std::string name = "\\\\.\\pipe\\norvane-peer";
  const uid_t other = ::geteuid() + 1000;
  // The listener expects a foreign id while the client expects ours, so connecting succeeds and
  // only accept() refuses.
  auto listener = LocalListener::listen(name, 8, other);
  ASSERT_TRUE(listener);
  auto client = connect_local(name);
  ASSERT_TRUE(client);
  EXPECT_EQ(listener->accept().error(), std::errc::operation_not_permitted);

  auto ours = LocalListener::listen("\\\\.\\pipe\\norvane-peer2");
  ASSERT_TRUE(ours);
  // Here the client gives up before connecting, because the socket file belongs to us and not to
  // `other`.
  EXPECT_EQ(connect_local("\\\\.\\pipe\\norvane-peer2", other).error(), std::errc::operation_not_permitted);
}

TEST_F(LocalSocket, SomethingElseInThePlaceOfASocketIsRefused) {
  // Makes the folder first, since the link and the plain file are placed in it by hand.
  ASSERT_TRUE(socket_folder());
  const fs::path folder = root_ / "norvane";
  // A link to a real listener is not followed by the client, and never replaced by a listener.
  auto real = LocalListener::listen("\\\\.\\pipe\\norvane-real");
  ASSERT_TRUE(real);
  fs::create_symlink(folder / "norvane-real", folder / "norvane-link");
  EXPECT_EQ(connect_local("\\\\.\\pipe\\norvane-link").error(), std::errc::operation_not_permitted);
  // bind() finds the name taken and does not look at where the link leads.
  EXPECT_EQ(LocalListener::listen("\\\\.\\pipe\\norvane-link").error(), std::errc::address_in_use);
  // A plain file is no socket.
  ASSERT_TRUE(create_new_file(folder / "norvane-file"));
  EXPECT_EQ(connect_local("\\\\.\\pipe\\norvane-file").error(), std::errc::operation_not_permitted);
  EXPECT_EQ(LocalListener::listen("\\\\.\\pipe\\norvane-file").error(), std::errc::address_in_use);
}

TEST_F(LocalSocket, AFolderThatIsNotOursIsRefused) {
  const fs::path folder = root_ / "norvane";
  // The link leads to a folder of our own, so the refusal is due to the link and not to the owner.
  fs::create_symlink(root_, folder);
  EXPECT_EQ(socket_folder().error(), std::errc::too_many_symbolic_link_levels);
  fs::remove(folder);
  fs::create_directory(folder);
  if (::chown(folder.c_str(), ::geteuid() + 1000, static_cast<gid_t>(-1)) != 0)
    GTEST_SKIP() << "changing the owner needs root";
  EXPECT_EQ(socket_folder().error(), std::errc::operation_not_permitted);
  // No such socket exists, so EPERM instead of ENOENT shows that the folder is refused before the
  // socket is looked for.
  EXPECT_EQ(connect_local("\\\\.\\pipe\\norvane-x").error(), std::errc::operation_not_permitted);
}

TEST_F(LocalSocket, AFullQueueIsABusyPipe) {
  const std::string name = "\\\\.\\pipe\\norvane-busy";
  // A backlog of 0 still lets the kernel queue a connection or so. The loop stops at the first
  // error and does not rely on the exact number.
  auto listener = LocalListener::listen(name, 0);
  ASSERT_TRUE(listener);
  std::vector<UniqueFd> queued;
  std::error_code error;
  for (int i = 0; i < 16 && !error; ++i) {
    auto c = connect_local(name);
    if (c)
      queued.push_back(std::move(*c));
    else
      error = c.error();
  }
  EXPECT_EQ(error, std::errc::resource_unavailable_try_again);
  // Taking one connection off the queue frees a place, so the next client gets in.
  ASSERT_TRUE(listener->accept());
  EXPECT_TRUE(connect_local(name));
}

TEST_F(LocalSocket, WaitReadable) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  // Nothing has been written yet, so the full 20 ms pass; the byte written next makes the second
  // wait return true.
  EXPECT_FALSE(wait_readable(a.get(), std::chrono::milliseconds(20)));
  ASSERT_EQ(::write(b.get(), "x", 1), 1);
  EXPECT_TRUE(wait_readable(a.get(), std::chrono::milliseconds(20)));
}

}  // namespace
}  // namespace norvane::platform
