// The asynchronous core: one multi-thread runtime for tasks, a pool for blocking work, an asynchronous
// mutex that may be held across waits, and an injectable clock for sleeping.
#pragma once

// GCC 12 reports Asio's coroutine frames (its own operator new and delete) as a mismatched pair; the
// frames are allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace norvane::async {

template <class T = void>
using Task = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;

// The process's runtime: an io_context run by several threads, and a thread pool for file and database work.
class Runtime {
 public:
  // The runtime of this process, started on first use and kept until the process ends.
  static Runtime& global();

  Executor executor();
  // Runs `job` on a thread of the blocking pool.
  void run_blocking(std::move_only_function<void()> job);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

 private:
  Runtime();
  struct Impl;
  Impl* impl_;
};

namespace detail {
void block_on_void(Task<void> task);
Task<void> run_blocking_erased(std::function<void()> fn);
void spawn_detached(Task<void> task);
}  // namespace detail

// Runs a task on the runtime and waits for it on the calling thread, which must not be a runtime thread.
// An exception escaping the task is rethrown here.
template <class T>
T block_on(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    detail::block_on_void(std::move(task));
  } else {
    std::optional<T> out;
    detail::block_on_void(
        [](Task<T> t, std::optional<T>& o) -> Task<void> { o.emplace(co_await std::move(t)); }(std::move(task), out));
    return std::move(*out);
  }
}

// Starts a task on the runtime without waiting for it.
inline void spawn(Task<void> task) {
  detail::spawn_detached(std::move(task));
}

// Runs blocking work on the blocking pool and resumes the calling task on its own executor.
template <class F>
auto run_blocking(F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  std::exception_ptr error;
  if constexpr (std::is_void_v<R>) {
    co_await detail::run_blocking_erased([&] {
      try {
        fn();
      } catch (...) {
        error = std::current_exception();
      }
    });
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<R> out;
    co_await detail::run_blocking_erased([&] {
      try {
        out.emplace(fn());
      } catch (...) {
        error = std::current_exception();
      }
    });
    if (error) std::rethrow_exception(error);
    co_return std::move(*out);
  }
}

// A task's answer, or what it threw, handed back as a value: a race of tasks (`||`) ends only at an
// answer, so a throw inside one of them would leave the race waiting for the other.
template <class T>
Task<std::pair<std::optional<T>, std::exception_ptr>> caught(Task<T> task) {
  std::exception_ptr thrown;
  try {
    co_return std::pair(std::optional<T>(co_await std::move(task)), std::exception_ptr());
  } catch (...) {
    thrown = std::current_exception();
  }
  co_return std::pair(std::optional<T>(), thrown);
}

// A mutex for tasks: waiting for it suspends the task instead of blocking a thread, and it may be held
// across waits. Waiters get it in the order they asked. A cancelled wait gives up its place.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    explicit operator bool() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock();
  std::optional<Guard> try_lock();
  // How many tasks wait for the lock now (tests watch who waits).
  std::size_t waiting();

 private:
  struct Waiter;
  void unlock();
  Task<void> wait_turn();
  std::mutex m_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  friend class Guard;
};

// The suspending half of the runtime's waiting signals: tasks waiting until an owner wakes them. The
// owner keeps its own flags under the list's mutex (every callback below runs under it), so a wake
// can't slip between a check and a wait. A woken task resumes on its own executor. Copies share one
// list; safe from any thread.
class Waiters {
 public:
  Waiters();
  // Ends at once when `ready()` is true, else once woken. A cancelled wait leaves the list; when a wake
  // had already chosen it, `lost` runs so the owner can keep that wake for the next wait.
  Task<void> wait(std::function<bool()> ready, std::function<void()> lost = {}) const;
  // `choose` is given the number of waiting tasks and returns how many to wake, oldest first.
  void wake(const std::function<std::size_t(std::size_t waiting)>& choose) const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// At most `size` tasks inside at once, on any threads; the others wait to enter, oldest first. A place
// given back wakes as many waiters as places are free, and each takes its place itself, so a woken wait
// that was cancelled takes none and passes the wake on. Copies share the places.
class Room {
 public:
  explicit Room(std::size_t size);
  Task<void> enter() const;
  void leave() const;
  std::size_t inside() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// Leaves the room, once entered, however the task goes on.
class InRoom {
 public:
  explicit InRoom(const Room& r) : room_(r) {}
  InRoom(const InRoom&) = delete;
  InRoom& operator=(const InRoom&) = delete;
  ~InRoom() { room_.leave(); }

 private:
  const Room& room_;
};

// Time as the runtime's tasks see it. Tests install their own clock to shorten or count sleeps.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual Task<void> sleep(std::chrono::milliseconds d) = 0;
};

// The clock in use: the real one unless a test replaced it.
Clock& clock();
// Installs a clock for the rest of the process (nullptr restores the real one); for tests.
void set_clock(Clock* c);

inline Task<void> sleep_for(std::chrono::milliseconds d) {
  return clock().sleep(d);
}

}  // namespace norvane::async
