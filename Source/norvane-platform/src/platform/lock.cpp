/*
 * Takes flock locks on a file opened for that purpose. The lock belongs to the open descriptor, so
 * closing it releases the lock, while the file itself stays on disk for the next holder. take()
 * serves both acquiring and changing the mode.
 */
#include "platform/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>

namespace norvane::platform {
namespace {

std::error_code take(int fd, FileLock::Mode mode, bool wait) {
  int op = (mode == FileLock::Mode::Shared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
  while (::flock(fd, op) != 0) {
    if (errno == EINTR) continue;
    // Reported as a generic code so that callers can tell a held lock from a real failure.
    if (errno == EWOULDBLOCK) return std::make_error_code(std::errc::resource_unavailable_try_again);
    return {errno, std::system_category()};
  }
  return {};
}

}  // namespace

std::expected<FileLock, std::error_code> FileLock::acquire(const std::filesystem::path& path, Mode mode, bool wait) {
  int raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (raw < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  UniqueFd fd(raw);
  if (auto error = take(fd.get(), mode, wait)) return std::unexpected(error);
  return FileLock(std::move(fd));
}

std::error_code FileLock::change(Mode mode, bool wait) {
  if (!held()) return std::make_error_code(std::errc::bad_file_descriptor);
  return take(fd_.get(), mode, wait);
}

}  // namespace norvane::platform
