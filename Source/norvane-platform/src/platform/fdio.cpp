/*
 * Wraps positioned I/O, length, ownership checks and removal on descriptors the caller already
 * holds; none of these functions opens or closes one. Failures come back as error codes built from
 * errno, or as a fixed code where a read or write moves zero bytes. Reads and writes pass explicit
 * offsets, so the descriptor's own file position is neither used nor moved.
 */
#include "platform/fdio.h"

#include "platform/last_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace norvane::platform {
std::error_code write_all_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // Without this a write that makes no progress would repeat forever.
    if (n == 0) return std::make_error_code(std::errc::io_error);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The result is dropped because this is no durability guarantee: sync_file_range leaves out
// metadata, so sync_file is still needed.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
  (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

std::error_code set_direct_writes(int fd, bool direct) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return last_error();
  const int wanted = direct ? flags | O_DIRECT : flags & ~O_DIRECT;
  // Status flags belong to the open file description, so duplicates of this descriptor switch too.
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) return last_error();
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
    // Asking for 10 bytes at offset 95 of a 100-byte file reads 5, then gets 0 and fails here,
    // with the span's first 5 bytes already overwritten.
    if (n == 0) return std::make_error_code(std::errc::no_message_available);  // the file ended early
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

std::expected<bool, std::error_code> is_own_regular_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  // A link count of 0 passes too: the file was unlinked while still open.
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink <= 1;
}

std::error_code set_length(int fd, std::uint64_t length) {
  while (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

std::error_code remove_file_in(int folder, std::string_view name) {
  // The copy supplies the terminating null that a string_view need not have.
  if (::unlinkat(folder, std::string(name).c_str(), 0) != 0) return last_error();
  return {};
}

std::error_code remove_empty_folder_in(int folder, std::string_view name) {
  if (::unlinkat(folder, std::string(name).c_str(), AT_REMOVEDIR) != 0) return last_error();
  return {};
}

}  // namespace norvane::platform
