// Threads kept from one walk to the next (and from the listing ahead to the walk), so that a walk
// starts none once they are there.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace norvane::scan {

class KeptThreads {
 public:
  // Never destroyed: a kept thread may still be waiting when the process ends.
  static KeptThreads& shared();

  // Runs `job` on a free kept thread, or on a new one while fewer than kMost are kept; false when
  // neither can.
  bool run(std::function<void()> job);

 private:
  static constexpr std::size_t kMost = 32;

  void serve();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::function<void()>> jobs_;
  std::size_t count_ = 0;  // threads started
  std::size_t free_ = 0;   // threads done with their job and not yet given another
};

}  // namespace norvane::scan
