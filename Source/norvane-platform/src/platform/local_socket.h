#pragma once
// Local stream sockets that stand in for named pipes: a pipe name `\\.\pipe\NAME` is the socket file NAME
// in an owner-only folder ($XDG_RUNTIME_DIR/norvane, else /tmp/norvane-<uid>). Both ends check that the
// peer runs as the expected user and refuse anyone else.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

#include "platform/files.h"

namespace norvane::platform {

// The owner-only folder of the socket files, made and checked (see ensure_private_folder).
std::expected<std::filesystem::path, std::error_code> socket_folder();

// The socket file of a pipe name; a name that is not `\\.\pipe\` and a plain file name fails with EINVAL.
std::expected<std::filesystem::path, std::error_code> socket_path(std::string_view pipe_name);

// The user id of the process at the other end of a connected local socket.
std::expected<uid_t, std::error_code> peer_uid(int fd);

// Connects to the pipe. A missing socket fails with ENOENT, a listener whose queue is full with
// std::errc::resource_unavailable_try_again (the pipe is busy), a socket file that is a link or not
// ours, or a peer of another user, with EPERM.
std::expected<UniqueFd, std::error_code> connect_local(std::string_view pipe_name, uid_t expected_uid = ::geteuid());

class LocalListener {
 public:
  // Listens on the pipe name; the socket file must not exist yet (EADDRINUSE; a link or a
  // file left in its place is never replaced).
  static std::expected<LocalListener, std::error_code> listen(std::string_view pipe_name, int backlog = 64,
                                                              uid_t expected_uid = ::geteuid());
  LocalListener() = default;
  LocalListener(LocalListener&& other) noexcept;
  LocalListener& operator=(LocalListener&& other) noexcept;
  ~LocalListener();  // removes the socket file

  // The next connection of the expected user; a peer of another user is closed and answered with EPERM.
  std::expected<UniqueFd, std::error_code> accept();
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::filesystem::path path_;
  uid_t expected_uid_ = 0;
};

// Whether a failed accept (or another call that makes a descriptor) failed for want of descriptors:
// this process's limit or the system's.
bool out_of_descriptors(const std::error_code& error);

// A descriptor (on /dev/null) a listener keeps in reserve: given up, it makes room to accept one
// connection when the process has none left, so that the client can be told why it is turned away.
std::expected<UniqueFd, std::error_code> reserve_descriptor();

// Reads what is there, up to the buffer's size (0 at the end of the stream), repeating interrupted reads.
std::expected<std::size_t, std::error_code> read_some(int fd, std::span<char> buffer);
// Sends all the bytes, repeating partial sends; a closed peer is an error, never a signal.
std::error_code send_all(int fd, std::string_view bytes);
// Shuts the connection in both directions, for every descriptor that shares it.
void shut_down(int fd);
// A second descriptor of the same open connection.
std::expected<UniqueFd, std::error_code> duplicate(int fd);

// Waits until the descriptor is readable (or at its end); false when the time passed first.
bool wait_readable(int fd, std::chrono::milliseconds timeout);

}  // namespace norvane::platform
