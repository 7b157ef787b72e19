/*
 * Maps pipe names to socket files in a private folder and makes connections whose peer is checked.
 * socket_path() turns a name into a path and address_of() turns that into a socket address, which
 * listen() binds and connect_local() connects to. Once a connection exists, each end asks the
 * kernel for the peer's user id and drops the connection on a mismatch. New descriptors go
 * straight into a UniqueFd, so early returns need no cleanup of their own. Reading, sending and
 * waiting take plain descriptors and repeat calls that a signal interrupts.
 */
#include "platform/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "platform/files.h"
#include "platform/last_error.h"

namespace norvane::platform {
namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

std::error_code error_of(int code) {
  return {code, std::system_category()};
}

// The name becomes one path segment: '/' is not in the allowed set, and the ban on a leading '.'
// rules out "." and "..", so the result cannot leave the socket folder.
bool plain_name(std::string_view name) {
  if (name.empty() || name.size() > 80 || name.front() == '.') return false;
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::expected<sockaddr_un, std::error_code> address_of(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The path must leave room for its terminating zero: with Linux's 108-byte sun_path, 107 bytes
  // fit and 108 are refused rather than cut short to another file's name.
  if (text.size() >= sizeof address.sun_path) return std::unexpected(error_of(ENAMETOOLONG));
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Close-on-exec is set as the socket is made, so a program started by another thread at that
// moment cannot inherit it.
std::expected<UniqueFd, std::error_code> new_socket() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_error());
  return UniqueFd(fd);
}

}  // namespace

// A relative or unset XDG_RUNTIME_DIR falls back to /tmp, where the user id in the name keeps
// users apart. The folder is checked on every call, not just the first.
std::expected<std::filesystem::path, std::error_code> socket_folder() {
  std::filesystem::path folder;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/')
    folder = std::filesystem::path(runtime) / "norvane";
  else
    folder = "/tmp/norvane-" + std::to_string(::geteuid());
  if (auto error = ensure_private_folder(folder)) return std::unexpected(error);
  return folder;
}

// The name is checked before the folder is made, so a bad name leaves nothing on disk. For example
// `\\.\pipe\a-1` gives `a-1` in the folder, while `\\.\pipe\a/b` gives EINVAL.
std::expected<std::filesystem::path, std::error_code> socket_path(std::string_view pipe_name) {
  if (!pipe_name.starts_with(kPipePrefix) || !plain_name(pipe_name.substr(kPipePrefix.size())))
    return std::unexpected(error_of(EINVAL));
  auto folder = socket_folder();
  if (!folder) return std::unexpected(folder.error());
  return *folder / std::string(pipe_name.substr(kPipePrefix.size()));
}

// The kernel records these credentials, not the peer: a client sees those of the listener as of
// its listen() call, a server those of the client as of its connect().
std::expected<uid_t, std::error_code> peer_uid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::unexpected(last_error());
  return credentials.uid;
}

std::expected<UniqueFd, std::error_code> connect_local(std::string_view pipe_name, uid_t expected_uid) {
  auto path = socket_path(pipe_name);
  if (!path) return std::unexpected(path.error());
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0) return std::unexpected(last_error());
  // lstat() looks at the name itself, so a link fails S_ISSOCK even when it leads to a real
  // socket.
  if (!S_ISSOCK(st.st_mode) || st.st_uid != expected_uid) return std::unexpected(error_of(EPERM));
  auto address = address_of(*path);
  if (!address) return std::unexpected(address.error());
  auto fd = new_socket();
  if (!fd) return fd;
  // Without waiting: a full queue is the busy pipe, which the caller waits out.
  const int flags = ::fcntl(fd->get(), F_GETFL);
  ::fcntl(fd->get(), F_SETFL, flags | O_NONBLOCK);
  while (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::unexpected(last_error());
  }
  ::fcntl(fd->get(), F_SETFL, flags);
  // The file may have been replaced between lstat() and connect(), so the process actually reached
  // is checked as well.
  auto peer = peer_uid(fd->get());
  if (!peer) return std::unexpected(peer.error());
  if (*peer != expected_uid) return std::unexpected(error_of(EPERM));
  return fd;
}

std::expected<LocalListener, std::error_code> LocalListener::listen(std::string_view pipe_name, int backlog,
                                                                    uid_t expected_uid) {
  auto path = socket_path(pipe_name);
  if (!path) return std::unexpected(path.error());
  auto address = address_of(*path);
  if (!address) return std::unexpected(address.error());
  auto fd = new_socket();
  if (!fd) return std::unexpected(fd.error());
  // bind() never replaces an existing file, a link included.
  if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
    return std::unexpected(last_error());
  LocalListener listener;
  listener.path_ = *path;  // from here on the file is removed again on every way out
  // Connections are refused until listen() is called below, so the mode is already 0600 when the
  // first client can get in.
  if (::chmod(path->c_str(), 0600) != 0) return std::unexpected(last_error());
  listener.fd_ = std::move(*fd);
  listener.expected_uid_ = expected_uid;
  if (::listen(listener.fd_.get(), backlog) != 0) return std::unexpected(last_error());
  return listener;
}

// The source's path is emptied, not just moved from, because a non-empty path is what makes a
// destructor remove the file. Without this, returning from listen() could delete the live socket.
LocalListener::LocalListener(LocalListener&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, {})), expected_uid_(other.expected_uid_) {}

LocalListener& LocalListener::operator=(LocalListener&& other) noexcept {
  // Assigning to itself would otherwise remove the file of a listener still in use.
  if (this != &other) {
    if (!path_.empty()) ::unlink(path_.c_str());
    fd_ = std::move(other.fd_);
    path_ = std::exchange(other.path_, {});
    expected_uid_ = other.expected_uid_;
  }
  return *this;
}

// The body runs before fd_ is closed, so the name disappears first and new clients find no file
// instead of a dead socket.
LocalListener::~LocalListener() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::expected<UniqueFd, std::error_code> LocalListener::accept() {
  int raw = -1;
  while ((raw = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)) < 0)
    if (errno != EINTR) return std::unexpected(last_error());
  UniqueFd fd(raw);
  auto peer = peer_uid(fd.get());
  if (!peer) return std::unexpected(peer.error());
  // A refused peer costs only its own connection: `fd` closes on return and the listener can
  // accept again.
  if (*peer != expected_uid_) return std::unexpected(error_of(EPERM));
  return fd;
}

// The category is compared too, since the same number means something else in another category.
// Codes built from std::errc are in the generic category and give false.
bool out_of_descriptors(const std::error_code& error) {
  return error.category() == std::system_category() && (error.value() == EMFILE || error.value() == ENFILE);
}

std::expected<UniqueFd, std::error_code> reserve_descriptor() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return UniqueFd(fd);
}

// An empty buffer also gives 0, which looks like the end of the stream, so callers need to pass
// room for at least one byte.
std::expected<std::size_t, std::error_code> read_some(int fd, std::span<char> buffer) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

// If 4 of 10 bytes go out, the view shrinks to the other 6 and the loop goes on. After an error
// some bytes may already have been sent, so repeating the whole message could duplicate them.
std::error_code send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // Nothing would be removed from the view, so going on could loop forever.
    if (sent == 0) return std::make_error_code(std::errc::io_error);
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

void shut_down(int fd) {
  ::shutdown(fd, SHUT_RDWR);
}

std::expected<UniqueFd, std::error_code> duplicate(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(last_error());
  return UniqueFd(copy);
}

// The deadline is fixed once, so interruptions do not lengthen the wait. With 20 ms and a signal
// after 5.3 ms, the 14.7 ms left are rounded up to 15; rounding down could report a timeout too
// early. The floor of 0 matters because poll() takes a negative timeout as endless.
bool wait_readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int r = ::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count())));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;  // let the read report it
  }
}

}  // namespace norvane::platform
