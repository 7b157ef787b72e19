#pragma once
// Running a program to its end with its output captured: started by its full path (no PATH search),
// standard input on the null device, and stopped when it outlives a time limit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace norvane::platform {

struct CapturedRun {
  int exit_code = -1;  // 128 + the signal when it was killed
  bool timed_out = false;
  bool overflowed = false;  // it wrote more than the output limit to a stream and was stopped
  std::string out, err;
};

// Starts `executable` (an absolute path) with `arguments` and `environment`, collects both output
// streams, and waits for its end, killing it (and waiting for it) once `limit` has passed. Fails only
// when it cannot be started (errc::text_file_busy when its file is being written). A program that writes
// more than `max_output` bytes to either stream is killed the same way, with what it wrote up to then.
std::expected<CapturedRun, std::error_code> run_captured(const std::filesystem::path& executable,
                                                         const std::vector<std::string>& arguments,
                                                         const std::vector<std::string>& environment,
                                                         std::chrono::milliseconds limit,
                                                         std::size_t max_output = SIZE_MAX);

}  // namespace norvane::platform
