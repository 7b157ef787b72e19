// The waiting pieces of the service's tasks: a one-shot cancellation token, a notification with one
// stored permit, a connection's unbounded outbox and the request tracker. All are safe to use from any
// thread; waiting suspends the task, never a thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "async.h"

namespace norvane::daemon::serve {

class CancelToken {
 public:
  CancelToken();
  // Final; wakes every waiter. Cancelling again does nothing.
  void cancel() const;
  bool cancelled() const;
  // Ends once the token is cancelled (at once when it already is).
  async::Task<void> wait() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class Notify {
 public:
  Notify();
  // Wakes the waiter, or leaves one permit for the next wait.
  void signal() const;
  async::Task<void> wait() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Lines for one connection: many putters, one writer taking them out in order.
class Outbox {
 public:
  // Queues a line; dropped once the writer has gone.
  void put(std::string line);
  // The next line without waiting.
  std::optional<std::string> take();
  // The writer has gone: later lines are dropped.
  void close();
  const Notify& ready() const { return ready_; }

 private:
  std::mutex mutex_;
  std::deque<std::string> lines_;
  bool closed_ = false;
  Notify ready_;
};

// Counts running tasks; once closed, `wait` ends when the count is zero.
class TaskTracker {
 public:
  class Token {
   public:
    explicit Token(TaskTracker* tracker) : tracker_(tracker) {}
    Token(Token&& other) noexcept : tracker_(std::exchange(other.tracker_, nullptr)) {}
    Token(const Token&) = delete;
    ~Token();

   private:
    TaskTracker* tracker_;
  };
  Token track();
  void close() { closed_ = true; }
  async::Task<void> wait();

 private:
  std::atomic<std::size_t> running_{0};
  std::atomic<bool> closed_{false};
  Notify idle_;
};

}  // namespace norvane::daemon::serve
