/*
 * Opens, reads, creates and flushes files by path, and keeps descriptors in UniqueFd, which closes
 * what it owns when destroyed or assigned over. The two readers go through open_for_reading, so
 * their descriptor is closed on every return path. For a write that is to survive a crash the
 * pieces go in order: create_new_file, write_all, sync_file for the bytes, then sync_folder for
 * the new name.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace norvane::platform {

namespace {
std::error_code last_error() {
  return {errno, std::system_category()};
}
}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check, assigning an object to itself would close the descriptor it goes on
  // holding.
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

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  auto file = open_for_reading(path);
  if (!file) return std::unexpected(file.error());
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(file->get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (got == 0) return content;
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

std::expected<UniqueFd, std::error_code> create_new_file(const std::filesystem::path& path, mode_t mode) {
  while (true) {
    // O_EXCL makes any existing entry, even a dangling link, fail with EEXIST, so success means
    // that this call made the file.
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
    // write may take only a part: when 4 of 10 bytes went out, the next pass sends the other 6.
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

std::error_code sync_folder(const std::filesystem::path& folder) {
  // An empty path, as parent_path gives for a bare file name, stands for the current folder.
  const int raw = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return last_error();
  UniqueFd fd(raw);
  return sync_file(fd.get());
}

std::error_code create_private_folders(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  struct stat info {};
  // lstat looks at the entry itself, so a link is refused even when it leads to a folder; stat
  // would report the folder behind it.
  if (::lstat(folder.c_str(), &info) == 0) {
    if (S_ISLNK(info.st_mode)) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    return S_ISDIR(info.st_mode) ? std::error_code{} : std::make_error_code(std::errc::not_a_directory);
  }
  if (errno != ENOENT) return last_error();
  const std::filesystem::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    // Parents are the user's folders: they may well be links.
    std::error_code ec;
    // is_directory follows links, so a linked parent is accepted; only a parent that isn't there
    // as a folder goes through the recursion, and what is made there gets mode 0700 too. For
    // "/home/u/a/b" with "/home/u" present, the call for "b" first recurses to make "a".
    if (!std::filesystem::is_directory(parent, ec)) {
      if (auto parent_ec = create_private_folders(parent)) return parent_ec;
    }
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  // Made here or by a racing process: either way it must be a folder, not a link.
  if (::lstat(folder.c_str(), &info) != 0) return last_error();
  if (S_ISLNK(info.st_mode)) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
  return S_ISDIR(info.st_mode) ? std::error_code{} : std::make_error_code(std::errc::not_a_directory);
}

std::expected<std::vector<std::uint8_t>, std::error_code> read_range(const std::filesystem::path& path,
                                                                     std::uint64_t offset, std::uint64_t length) {
  auto file = open_for_reading(path);
  if (!file) return std::unexpected(file.error());
  // The full length is allocated before the first read, so memory use follows the caller's number
  // and not the file's size.
  std::vector<std::uint8_t> bytes(length);
  std::uint64_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(file->get(), bytes.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return std::unexpected(std::error_code(ENODATA, std::system_category()));  // the file ended early
    done += static_cast<std::uint64_t>(n);
  }
  return bytes;
}

// No error counts as "in use" here, so a retry that asks this function gives up at the first
// failure.
bool is_in_use_error(const std::error_code&) {
  return false;
}

void InUseRetry::sleep_for(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
}

}  // namespace norvane::platform
