// Helpers of the service-client tests: a scratch settings folder with its own socket folder, and ending
// a process the test started by the number it noted.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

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

// Sends `signal` to process `pid` only while it is one of the test's own: a process whose environment
// holds the entry `mark` (NAME=VALUE, such as the test's own settings folder). A process noted earlier
// may have ended, and its number may belong to another program by now, of another test or of none;
// that one is left alone (and named on standard error). True when the signal was sent.
bool signal_own_process(pid_t pid, std::string_view mark, int signal);

}  // namespace norvane::daemon::testing
