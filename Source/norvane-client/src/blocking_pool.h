// Threads for blocking work, started as the work needs them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace norvane::async {

// Started as the work needs them up to `most`, the first `ready` at once: a command whose work takes a
// few threads neither starts the others nor, at its end, waits for them to be woken and end (which in a
// virtual machine takes a millisecond or more a thread). The first jobs find their threads started, so
// they wait for no thread's start (which waits for the system loader while a library loads beside).
class BlockingPool {
 public:
  // Starts a thread running `serve` and lets it go; throws `std::system_error` when the system refuses.
  using StartThread = std::function<void(std::function<void()> serve)>;
  static void start_detached(std::function<void()> serve);

  BlockingPool(unsigned ready, unsigned most, StartThread start = start_detached);
  // Lets the threads finish the jobs queued, and waits for them to end.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `job` on a thread of the pool: an idle one, else a new one while there is room. Where every
  // thread is busy, or the system refuses a new one, the next thread free takes it; with no thread at
  // all it runs here.
  void post(std::move_only_function<void()> job);
  unsigned threads() const;

 private:
  bool try_start();  // under the mutex
  void serve();

  const unsigned most_;
  const StartThread start_;
  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable ended_;
  std::deque<std::move_only_function<void()>> jobs_;
  unsigned threads_ = 0;
  unsigned busy_ = 0;  // threads running a job; the others take the queue's jobs before they wait
  bool stopping_ = false;
};

}  // namespace norvane::async
