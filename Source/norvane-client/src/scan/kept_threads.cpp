#include "scan/kept_threads.h"

#include <system_error>
#include <thread>

namespace norvane::scan {

KeptThreads& KeptThreads::shared() {
  static KeptThreads* const threads = new KeptThreads;
  return *threads;
}

bool KeptThreads::run(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (free_ > 0) {
    --free_;
  } else if (count_ < kMost) {
    try {
      std::thread([this] { serve(); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    ++count_;
  } else {
    return false;
  }
  jobs_.push_back(std::move(job));
  ready_.notify_one();
  return true;
}

void KeptThreads::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ready_.wait(lock, [&] { return !jobs_.empty(); });
    std::function<void()> job = std::move(jobs_.back());
    jobs_.pop_back();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    ++free_;
  }
}

}  // namespace norvane::scan
