/*
 * Runs posted jobs on detached threads that share one queue, with the counters and the stop flag
 * under the same mutex. A post may start a thread, whose loop takes jobs from the front and
 * releases the mutex while one runs. Detached threads can't be joined, so the destructor waits for
 * the thread count to reach zero.
 */
#include "blocking_pool.h"

#include <system_error>
#include <thread>
#include <utility>

namespace norvane::async {

void BlockingPool::start_detached(std::function<void()> serve) {
  std::thread(std::move(serve)).detach();
}

BlockingPool::BlockingPool(unsigned ready, unsigned most, StartThread start) : most_(most), start_(std::move(start)) {
  std::lock_guard lock(mutex_);
  for (unsigned i = 0; i < ready && try_start(); ++i) {}
}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  work_.notify_all();
  ended_.wait(lock, [&] { return threads_ == 0; });
}

void BlockingPool::post(std::move_only_function<void()> job) {
  std::unique_lock lock(mutex_);
  jobs_.push_back(std::move(job));
  // The queue already holds the new job: with two idle threads, a second waiting job needs no
  // start (2 >= 2), a third does.
  if (threads_ - busy_ >= jobs_.size() || threads_ >= most_ || try_start()) {
    work_.notify_one();
    return;
  }
  if (threads_ > 0) {
    work_.notify_one();  // refused a new thread: the next one free takes it
    return;
  }
  auto here = std::move(jobs_.back());
  jobs_.pop_back();
  lock.unlock();
  here();
}

unsigned BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

bool BlockingPool::try_start() {
  try {
    start_([this] { serve(); });
  } catch (const std::system_error&) {
    return false;
  }
  ++threads_;
  return true;
}

void BlockingPool::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
    // Stopping alone doesn't end the loop; queued jobs are run first.
    if (jobs_.empty()) break;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    ++busy_;
    lock.unlock();
    job();
    lock.lock();
    --busy_;
  }
  --threads_;
  ended_.notify_all();
}

}  // namespace norvane::async
