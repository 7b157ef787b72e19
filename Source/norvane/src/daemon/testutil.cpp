#include "daemon/testutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace norvane::daemon::testing {

ScratchFolder::ScratchFolder() {
  static std::atomic<int> counter{0};
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  root_ = std::filesystem::temp_directory_path() /
          ("daemon_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
           (test ? std::string(test->name()).substr(0, 20) : std::string("x")));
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
