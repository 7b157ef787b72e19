// Threads kept from one walk to the next (and from the listing ahead to the walk), so that a walk
// starts none once they are there.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace norvane::scan {

class KeptThreads {
 public:
  // Never destroyed: a kept thread may still be waiting when the process ends.
  static KeptThreads& shared();

  // Runs `job` on a free kept thread, or on a new one while fewer than kMost are kept; false when
  // neither can. `ended` runs after it on the same thread once that is free again, so that a job
  // waited for leaves its thread free for the waiter's next.
  bool run(std::function<void()> job, std::function<void()> ended = {});
  // Starts threads until `free` of them wait for a job (at most kMost are kept), so that the jobs run
  // next start none. Starting a thread waits for the system loader's lock, which a library's load
  // holds throughout (4 ms for the HTTP library): work that must not wait starts its threads first.
  void keep_free(std::size_t free);
  // How many threads are kept (tests watch that jobs start none).
  std::size_t threads();

  static constexpr std::size_t kMost = 32;

 private:
  void serve();

  std::mutex mutex_;
  std::condition_variable ready_;
  struct Job {
    std::function<void()> work;
    std::function<void()> ended;
  };
  std::vector<Job> jobs_;
  std::size_t count_ = 0;  // threads started
  std::size_t free_ = 0;   // threads waiting that no job has been given to yet
};

// One job on a kept thread, or on a thread of its own when no kept one can take it, whose end can be
// waited for. The job may use the caller's locals: it is waited for when this goes.
class KeptJob {
 public:
  explicit KeptJob(std::function<void()> job, KeptThreads& threads = KeptThreads::shared());
  KeptJob(const KeptJob&) = delete;
  KeptJob& operator=(const KeptJob&) = delete;
  ~KeptJob();

  // False when no thread could start: the job has not run and never will.
  bool started() const { return started_; }
  // Returns once the job has ended (at once when it never started).
  void wait();

 private:
  struct Done;
  std::shared_ptr<Done> done_;
  std::thread own_;  // when no kept thread took the job
  bool started_ = false;
};

}  // namespace norvane::scan
