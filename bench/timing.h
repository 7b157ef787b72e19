// What the benchmarks share for timing a step by the wall clock.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::bench {

// Seconds the call took.
inline double seconds_of(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The environment of a `norvane` run by a benchmark: this process's, less any NORVANE_ variable, with
// the benchmark's own settings folder and password.
inline std::vector<std::string> command_environment(const std::filesystem::path& config, std::string_view password) {
  std::vector<std::string> env;
  for (char** entry = ::environ; *entry != nullptr; ++entry)
    if (!std::string_view(*entry).starts_with("NORVANE_")) env.emplace_back(*entry);
  env.push_back("NORVANE_CONFIG_DIR=" + config.string());
  env.push_back("NORVANE_PASSWORD=" + std::string(password));
  return env;
}

}  // namespace norvane::bench
