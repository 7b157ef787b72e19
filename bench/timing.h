// What the benchmarks share for timing a step by the wall clock.
#pragma once

#include <chrono>
#include <functional>

namespace norvane::bench {

// Seconds the call took.
inline double seconds_of(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace norvane::bench
