/*
 * Opens, reads, creates, syncs and removes files, and prepares folders that only their owner can
 * use. Newly opened descriptors go straight into a UniqueFd, so an early error return still closes
 * them. The two readers that run to the end of a file share one bounded loop, while range reads go
 * through read_exact_at. Folder preparation has two layers: one creates missing levels and refuses
 * links, the other adds the owner and permission checks. The state shared between calls is the
 * folder sync observer, guarded by a mutex.
 */
#include "platform/files.h"

#include "platform/fdio.h"
#include "platform/last_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <thread>

namespace norvane::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<UniqueFd, std::error_code> open_for_reading(const std::filesystem::path& path) {
  while (true) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

namespace {
// Appends an open file's bytes to `out` up to its end or `limit` + 1 bytes.
template <typename Bytes>
std::error_code read_to_end(int fd, std::uint64_t limit, Bytes& out) {
  char buffer[65536];
  // Stopping at one byte past the limit lets the caller tell a file that fits from a longer one.
  // With limit 10 and a 20-byte file, the first read asks for 11 bytes, the size becomes 11 and
  // the loop ends; a 10-byte file ends at size 10.
  while (out.size() <= limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, limit + 1 - out.size()));
    const ssize_t got = ::read(fd, buffer, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (got == 0) break;
    out.insert(out.end(), buffer, buffer + got);
  }
  return {};
}
}  // namespace

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path, LastSegment last) {
  // O_NOFOLLOW guards just the last segment: links in the folders leading to it are still
  // followed.
  const int flags = O_RDONLY | O_CLOEXEC | (last == LastSegment::not_link ? O_NOFOLLOW : 0);
  int raw = -1;
  do {
    raw = ::open(path.c_str(), flags);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(last_error());
  UniqueFd file(raw);
  std::string content;
  // The maximum less one, because read_to_end adds 1 to the limit and the full maximum would wrap
  // to 0.
  if (auto error = read_to_end(file.get(), std::numeric_limits<std::uint64_t>::max() - 1, content))
    return std::unexpected(error);
  return content;
}

// Reads from the descriptor's current position and advances it. A result of limit + 1 bytes means
// the input is longer than allowed, which the caller has to check, as it is not reported as an
// error.
std::expected<std::vector<std::uint8_t>, std::error_code> read_all(int fd, std::uint64_t limit) {
  std::vector<std::uint8_t> out;
  if (auto error = read_to_end(fd, limit, out)) return std::unexpected(error);
  return out;
}

std::expected<bool, std::error_code> is_own_regular_file_at(const std::filesystem::path& path) {
  // The entry itself (O_PATH with O_NOFOLLOW opens a link, never its target), looked at by the same
  // rule as an open file.
  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(last_error());
  UniqueFd entry(raw);
  // A link at the path therefore gives false, not an error, since the descriptor refers to the
  // link itself.
  return is_own_regular_file(entry.get());
}

// A file that is already gone counts as removed, so repeating the call is harmless.
std::error_code remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_error();
  return {};
}

std::expected<UniqueFd, std::error_code> create_new_file(const std::filesystem::path& path, mode_t mode) {
  while (true) {
    // O_EXCL makes an existing entry, even a dangling link, fail with EEXIST, so success means
    // this call made the file. The umask can still take bits away from `mode`.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::error_code sync_file(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

// The descriptor only selects the file system: everything pending on it is flushed, not just this
// file.
std::error_code sync_file_system(int fd) {
  while (::syncfs(fd) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

namespace {
std::mutex observer_mutex;
std::function<void(const std::filesystem::path&)> folder_sync_observer;
}  // namespace

void set_folder_sync_observer(std::function<void(const std::filesystem::path&)> observer) {
  std::lock_guard lock(observer_mutex);
  folder_sync_observer = std::move(observer);
}

std::error_code sync_folder(const std::filesystem::path& folder) {
  const int raw = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return last_error();
  UniqueFd fd(raw);
  if (auto error = sync_file(fd.get())) return error;
  // Reached only after a successful sync. The observer runs with the mutex held, so it must not
  // call sync_folder or set_folder_sync_observer, which would lock the same mutex again.
  std::lock_guard lock(observer_mutex);
  if (folder_sync_observer) folder_sync_observer(folder);
  return {};
}

// Works from the deepest level upwards by recursion: for a/b/c with only a present, the call for c
// first calls itself for b, which finds a, makes b and returns, and then c is made. An existing
// folder is accepted with its owner and mode unchecked.
std::error_code create_private_folders(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  struct stat info {};
  if (::lstat(folder.c_str(), &info) == 0) {
    if (S_ISLNK(info.st_mode)) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    return S_ISDIR(info.st_mode) ? std::error_code{} : std::make_error_code(std::errc::not_a_directory);
  }
  if (errno != ENOENT) return last_error();
  const std::filesystem::path parent = folder.parent_path();
  // The root is its own parent, so the comparison ends the recursion there; a single relative name
  // ends it with an empty parent.
  if (!parent.empty() && parent != folder) {
    // Parents are the user's folders: they may well be links.
    std::error_code ec;
    if (!std::filesystem::is_directory(parent, ec)) {
      if (auto parent_ec = create_private_folders(parent)) return parent_ec;
    }
  }
  // EEXIST is no failure, because another process may have made the folder since the first lstat;
  // the checks below decide.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  // Made here or by a racing process: either way it must be a folder, not a link.
  if (::lstat(folder.c_str(), &info) != 0) return last_error();
  if (S_ISLNK(info.st_mode)) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
  return S_ISDIR(info.st_mode) ? std::error_code{} : std::make_error_code(std::errc::not_a_directory);
}

std::error_code ensure_private_folder(const std::filesystem::path& folder) {
  if (folder.empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
  if (auto error = create_private_folders(folder)) {
    return error == std::errc::not_a_directory ? std::make_error_code(std::errc::operation_not_permitted) : error;
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return last_error();
  // Ownership is settled before the mode is touched, so a privileged process does not change
  // another user's folder.
  if (st.st_uid != ::geteuid()) return std::make_error_code(std::errc::operation_not_permitted);
  // Only group and other access triggers the change: 0755 becomes 0700, while 0500 has none of
  // those bits and stays as it is.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), st.st_mode & 0700) != 0) return last_error();
  return {};
}

std::expected<std::vector<std::uint8_t>, std::error_code> read_range(const std::filesystem::path& path,
                                                                     std::uint64_t offset, std::uint64_t length) {
  auto file = open_for_reading(path);
  if (!file) return std::unexpected(file.error());
  // The full length is allocated before anything is read, so the caller should bound it. A file
  // that ends inside the range gives an error, not a shorter result.
  std::vector<std::uint8_t> bytes(length);
  if (auto error = read_exact_at(file->get(), bytes, offset)) return std::unexpected(error);
  return bytes;
}

// An open file can still be unlinked or renamed on Linux, so no error is classed as in use.
bool is_in_use_error(const std::error_code&) {
  return false;
}

void InUseRetry::sleep_for(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
}

}  // namespace norvane::platform
