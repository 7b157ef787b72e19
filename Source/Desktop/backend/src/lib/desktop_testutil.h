// Running the real desktop program in tests and benchmarks: a private home, data and settings folder,
// the program started with a pipe for its standard error and one for its paint report, and the X tools
// that look at its window.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace norvane::desktop::testing {

// A folder of its own holding the home, data and settings folders of one test; removed at the end.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path config_dir() const { return root_ / "config"; }
  // The caller's environment with HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and
  // NORVANE_CONFIG_DIR pointed into the sandbox, plus `extra` entries (NAME=VALUE, replacing).
  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const;

 private:
  std::filesystem::path root_;
};

struct Child {
  pid_t pid = -1;
  int stderr_fd = -1;  // read end
  int paint_fd = -1;   // read end; the program writes "painted" once the page has drawn
};

// Starts the program with the environment; with `paint_report` it gets NORVANE_DESKTOP_PAINT_FD.
Child start(const std::filesystem::path& program, std::vector<std::string> environment, bool paint_report);
// Waits for the child's end: its exit code, or 128 + the signal. A child still running after `limit` is
// killed and gives -1, so a hung program fails its test instead of outlasting it.
int wait_exit(pid_t pid, std::chrono::milliseconds limit = std::chrono::minutes(2));
// Everything until the end of the stream.
std::string read_all(int fd);
// Waits for the paint report's line; false when the program ended first or nothing came within `limit`.
bool wait_painted(int fd, std::chrono::milliseconds limit = std::chrono::minutes(2));

// Runs a tool and gives its standard output; none when it failed.
std::optional<std::string> run(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {});

}  // namespace norvane::desktop::testing
