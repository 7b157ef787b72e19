/*
 * Fills the span by calling getrandom in a loop, because one call may deliver fewer bytes than
 * asked or be interrupted by a signal. An empty span succeeds without a call.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace norvane::platform {

std::expected<void, std::error_code> random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace norvane::platform
