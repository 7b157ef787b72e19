#include "daemon/testutil.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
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

namespace {

// The NUL-separated entries of a /proc file of the process, as one text; empty once it has ended.
std::string proc_text(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool holds_entry(const std::string& entries, std::string_view mark) {
  for (std::size_t at = 0; at < entries.size();) {
    const std::size_t end = std::min(entries.find('\0', at), entries.size());
    if (std::string_view(entries).substr(at, end - at) == mark) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

bool signal_own_process(pid_t pid, std::string_view mark, int signal) {
  if (pid <= 0) return false;
  // (Debian's C library declares the pidfd calls without C linkage, so they are made as system calls.)
  // The descriptor holds on to the process of that number now: should it end and its number be taken
  // again before the signal goes, the signal fails instead of reaching the newcomer.
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (process < 0) return false;
  bool sent = false;
  if (holds_entry(proc_text(pid, "environ"), mark)) {
    sent = ::syscall(SYS_pidfd_send_signal, process, signal, nullptr, 0) == 0;
  } else if (std::string command = proc_text(pid, "cmdline"); !command.empty()) {
    std::replace(command.begin(), command.end(), '\0', ' ');
    std::cerr << "left process " << pid << " alone: it is not this test's (" << command << ")\n";
  }
  ::close(process);
  return sent;
}

}  // namespace norvane::daemon::testing
