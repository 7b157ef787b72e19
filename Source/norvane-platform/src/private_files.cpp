/*
 * Keeps files and folders private to the user and replaces file content through a temporary file.
 * ensure_private_folder builds the missing part of a path and passes what it finds or makes
 * through check_private. replace_atomically joins the other helpers: a random name, an exclusive
 * create, a full write, a flush, then the rename. Failures come back as error codes, taken from
 * errno straight after the failing call.
 */
#include "private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "random.h"

namespace norvane::platform {
namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

std::error_code check_private(const std::filesystem::path& folder) {
  struct stat st {};
  // lstat looks at the name itself, so a link is refused with ELOOP instead of being judged by its
  // destination.
  if (::lstat(folder.c_str(), &st) != 0) return last_error();
  if (S_ISLNK(st.st_mode)) return {ELOOP, std::system_category()};
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return {EPERM, std::system_category()};
  // Only group and other access triggers a change: 0755 becomes 0700, while 0500 stays as it is.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), st.st_mode & 0700) != 0) return last_error();
  return {};
}

}  // namespace

std::error_code ensure_private_folder(const std::filesystem::path& folder) {
  if (folder.empty()) return {ENOENT, std::system_category()};
  const std::filesystem::path parent = folder.parent_path();
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return last_error();
    // Recursion goes up only while parents are missing; a parent that exists is neither checked
    // nor tightened. The comparison with the folder itself stops it at the root, whose parent is
    // the root.
    if (parent != folder && !parent.empty() && ::lstat(parent.c_str(), &st) != 0) {
      if (errno != ENOENT) return last_error();
      if (auto error = ensure_private_folder(parent)) return error;
    }
    // Another process may have made the folder since the lstat above. That is accepted here, and
    // check_private decides whether the result will do.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  }
  return check_private(folder);
}

std::expected<UniqueFd, std::error_code> create_exclusive(const std::filesystem::path& path, mode_t mode) {
  // O_EXCL makes an existing name fail, a link included, so the caller knows the file is new. The
  // umask can still take bits off the mode.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(last_error());
  return UniqueFd(fd);
}

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // Without this, a write that takes nothing would repeat forever.
    if (wrote == 0) return std::make_error_code(std::errc::io_error);
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

std::error_code sync_file(int fd) {
  while (::fsync(fd) != 0)
    if (errno != EINTR) return last_error();
  return {};
}

std::expected<std::string, std::error_code> read_whole(const std::filesystem::path& path) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (raw < 0) return std::unexpected(last_error());
  UniqueFd fd(raw);
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (got == 0) return content;
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

std::error_code replace_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  std::array<std::uint8_t, 8> noise{};
  if (auto drawn = random_bytes(noise); !drawn) return drawn.error();
  std::string suffix = ".tmp-";
  for (std::uint8_t b : noise) {
    constexpr char kHex[] = "0123456789abcdef";
    // High half first: the byte 0x3f adds `3f`, so the eight bytes give 16 digits.
    suffix += kHex[b >> 4];
    suffix += kHex[b & 15];
  }
  std::filesystem::path temp = path;
  // Appended to the file name, not added as a component, so the temporary file lies in the same
  // folder and the rename stays within it.
  temp += suffix;
  auto file = create_exclusive(temp, mode);
  if (!file) return file.error();
  std::error_code error = write_all(file->get(), bytes);
  // The flush comes before the rename, so that the new name does not reach the disk ahead of the
  // content after a crash.
  if (!error) error = sync_file(file->get());
  if (!error && ::rename(temp.c_str(), path.c_str()) != 0) error = last_error();
  if (error) {
    ::unlink(temp.c_str());
    return error;
  }
  // A bare file name has an empty parent, which stands for the current folder.
  const int folder =
      ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The rename has already taken effect, so a failure to open or flush the folder is not reported.
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return {};
}

}  // namespace norvane::platform
