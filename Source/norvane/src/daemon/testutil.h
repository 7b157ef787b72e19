// Helpers of the service-client tests: a scratch settings folder with its own socket folder.
#pragma once

#include <filesystem>

namespace norvane::daemon::testing {

// A fresh folder for one test, removed again at its end; XDG_RUNTIME_DIR points into it meanwhile, so
// that the test's sockets live beside nobody else's.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path settings() const { return root_ / "settings"; }

 private:
  std::filesystem::path root_;
};

}  // namespace norvane::daemon::testing
