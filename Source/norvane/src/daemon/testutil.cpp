#include "daemon/testutil.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace norvane::daemon::testing {

ScratchFolder::ScratchFolder() {
  static std::atomic<int> counter{0};
  // Short: socket paths beneath it must fit in 107 bytes.
  root_ =
      std::filesystem::temp_directory_path() / ("nvd-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(root_);
  std::filesystem::create_directories(root_ / "run");
  ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
}

ScratchFolder::~ScratchFolder() {
  ::unsetenv("XDG_RUNTIME_DIR");
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

}  // namespace norvane::daemon::testing
