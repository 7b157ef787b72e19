/*
 * Wraps the Linux calls on descriptors the caller already holds: whole reads and writes at an
 * offset, file facts, and changes to the entries of an open folder. Failures come back as error
 * codes, and a descriptor passed in stays open and the caller's own. The positional reads and
 * writes leave the file offset alone, so they need no seek first and don't disturb other users of
 * the descriptor.
 */
#include "fdio.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace norvane::platform {
namespace {
std::error_code last_error() {
  return {errno, std::system_category()};
}
}  // namespace

std::error_code write_all_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // A write that takes nothing would repeat for ever, so it ends as an I/O error.
    if (n == 0) return std::make_error_code(std::errc::io_error);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::error_code read_exact_at(int fd, std::span<std::uint8_t> bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // End of file before the span is full: for 10 bytes at offset 95 of a 100-byte file, one pass
    // reads 5 and the next gets 0. The call fails although those 5 bytes are already in the span.
    if (n == 0) return std::make_error_code(std::errc::io_error);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<std::uint64_t, std::error_code> file_length(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<bool, std::error_code> is_regular_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  return S_ISREG(st.st_mode);
}

std::error_code set_length(int fd, std::uint64_t length) {
  while (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

std::error_code sync(int fd) {
  if (::fsync(fd) != 0) return last_error();
  return {};
}

std::expected<std::vector<std::string>, std::error_code> list_names(int folder) {
  // Reopening the folder gives the listing a read position of its own, and closedir then closes
  // this descriptor, not the caller's.
  int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return std::unexpected(last_error());
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    auto error = last_error();
    ::close(copy);
    return std::unexpected(error);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; errno, cleared beforehand, tells the two
  // apart.
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Taken before closedir, which may set errno itself.
  auto error = errno ? last_error() : std::error_code{};
  ::closedir(dir);
  if (error) return std::unexpected(error);
  return names;
}

std::error_code rename_in(int folder, std::string_view from, std::string_view to) {
  if (::renameat(folder, std::string(from).c_str(), folder, std::string(to).c_str()) != 0) return last_error();
  return {};
}

std::error_code remove_file_in(int folder, std::string_view name) {
  if (::unlinkat(folder, std::string(name).c_str(), 0) != 0) return last_error();
  return {};
}

std::error_code rename_between(int from_folder, std::string_view from, int to_folder, std::string_view to) {
  // The kernel checks and renames in one step, so an entry that turns up at the target meanwhile
  // gives EEXIST; rename_in replaces an existing file instead.
  if (::renameat2(from_folder, std::string(from).c_str(), to_folder, std::string(to).c_str(), RENAME_NOREPLACE) != 0) {
    return last_error();
  }
  return {};
}

std::error_code remove_empty_folder_in(int folder, std::string_view name) {
  if (::unlinkat(folder, std::string(name).c_str(), AT_REMOVEDIR) != 0) return last_error();
  return {};
}

}  // namespace norvane::platform
