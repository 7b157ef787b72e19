/*
 * Hands jobs to detached threads that go back to waiting after each one, all under one mutex.
 * free_ is lowered when a job is queued, not when a thread wakes, so two callers cannot count on
 * the same thread. KeptJob builds on this: it shares a Done flag with the job's end, and falls
 * back to its own thread when the pool refuses.
 */
#include "scan/kept_threads.h"

#include <system_error>

namespace norvane::scan {

KeptThreads& KeptThreads::shared() {
  static KeptThreads* const threads = new KeptThreads;
  return *threads;
}

bool KeptThreads::run(std::function<void()> job, std::function<void()> ended) {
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
  jobs_.push_back(Job{std::move(job), std::move(ended)});
  ready_.notify_one();
  return true;
}

void KeptThreads::keep_free(std::size_t free) {
  std::lock_guard lock(mutex_);
  while (free_ < free && count_ < kMost) {
    try {
      std::thread([this] { serve(); }).detach();
    } catch (const std::system_error&) {
      return;
    }
    ++count_;
    ++free_;
  }
}

std::size_t KeptThreads::threads() {
  std::lock_guard lock(mutex_);
  return count_;
}

void KeptThreads::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ready_.wait(lock, [&] { return !jobs_.empty(); });
    Job job = std::move(jobs_.back());
    jobs_.pop_back();
    lock.unlock();
    job.work();
    // Destroys the job's captures before its end is announced, since they may refer to the
    // waiter's locals.
    job.work = nullptr;
    lock.lock();
    // Counted free before ended runs, so a caller woken by it can reuse this thread.
    ++free_;
    if (job.ended) {
      lock.unlock();
      job.ended();
      lock.lock();
    }
  }
}

struct KeptJob::Done {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
};

KeptJob::KeptJob(std::function<void()> job, KeptThreads& threads) : done_(std::make_shared<Done>()) {
  auto ended = [done = done_] {
    std::lock_guard lock(done->mutex);
    done->done = true;
    done->ended.notify_all();
  };
  // Passes a copy, because the fallback below still needs the job if this is refused.
  if (threads.run(job, ended)) {
    started_ = true;
    return;
  }
  try {
    own_ = std::thread([job = std::move(job), ended] {
      job();
      ended();
    });
    started_ = true;
  } catch (const std::system_error&) {}
}

KeptJob::~KeptJob() {
  wait();
}

void KeptJob::wait() {
  if (own_.joinable()) own_.join();
  if (!started_) return;
  std::unique_lock lock(done_->mutex);
  done_->ended.wait(lock, [&] { return done_->done; });
}

}  // namespace norvane::scan
