#pragma once
// The failure of the system call just made, as an error code.

#include <cerrno>
#include <system_error>

namespace norvane::platform {

inline std::error_code last_error() {
  return {errno, std::system_category()};
}

}  // namespace norvane::platform
