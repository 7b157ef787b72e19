#include "files.h"

#include <fcntl.h>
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

std::expected<std::vector<std::uint8_t>, std::error_code> read_range(const std::filesystem::path& path,
                                                                     std::uint64_t offset, std::uint64_t length) {
  auto file = open_for_reading(path);
  if (!file) return std::unexpected(file.error());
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

bool is_in_use_error(const std::error_code&) {
  return false;
}

void InUseRetry::sleep_for(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
}

}  // namespace norvane::platform
