#pragma once
// Advisory locks on a lock file (flock), held for the life of the object.

#include <expected>
#include <filesystem>
#include <system_error>

#include "platform/files.h"

namespace norvane::platform {

class FileLock {
 public:
  enum class Mode { Shared, Exclusive };

  // Opens (creating it 0600 when missing, never through a link) `path` and takes the lock,
  // waiting for it when `wait` is true. Without waiting, a held lock answers
  // std::errc::resource_unavailable_try_again.
  static std::expected<FileLock, std::error_code> acquire(const std::filesystem::path& path, Mode mode, bool wait);

  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

  bool held() const { return fd_.get() >= 0; }
  int fd() const { return fd_.get(); }
  // Changes the lock's mode in place (flock converts; not atomic: another process may get in between).
  std::error_code change(Mode mode, bool wait);
  // Releases the lock and closes the file.
  void release() { fd_ = UniqueFd(); }

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace norvane::platform
