// A clock for tests that moves only when the test moves it: a sleep ends once `advance` has taken the
// time past its end, so a test decides when each wait is over, sees how long every wait was, and
// never depends on how fast the machine is. Header-only, so every test program can use it.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "async.h"

namespace norvane::async::testing {

class ManualClock final : public Clock {
 public:
  using milliseconds = std::chrono::milliseconds;
  using Waiting = std::vector<milliseconds>;

  std::chrono::steady_clock::time_point now() override {
    std::lock_guard l(m_);
    return now_;
  }

  // Not a coroutine, as `Waiters::wait`: a cancelled sleep leaves the list at once, on the thread that
  // cancels it, so a test never finds a sleep its task has already given up.
  Task<void> sleep(milliseconds d) override {
    namespace asio = boost::asio;
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, d](auto handler) {
          using Handler = decltype(handler);
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto ex = asio::get_associated_executor(handler, Runtime::global().executor());
          auto h = std::make_shared<Handler>(std::move(handler));
          auto fired = std::make_shared<std::atomic<bool>>(false);
          std::function<void()> fire = [h, ex, fired] {
            if (fired->exchange(true)) return;
            asio::post(ex, [h]() mutable { std::move (*h)(); });
          };
          std::uint64_t id = 0;
          {
            std::lock_guard l(m_);
            begun_.push_back(d);
            if (d > milliseconds(0)) {
              id = ++next_id_;
              sleepers_.push_back(Sleeper{id, now_ + d, d, fire});
            }
          }
          changed_.notify_all();
          if (id == 0) {
            fire();
            return;
          }
          if (slot.is_connected())
            slot.assign([this, id, fire](asio::cancellation_type) {
              leave(id);
              fire();
            });
        },
        asio::use_awaitable);
  }

  // Moves the time on by `by` and ends the sleeps that are over by then, earliest first.
  void advance(milliseconds by) {
    std::vector<Sleeper> due;
    {
      std::lock_guard l(m_);
      now_ += by;
      auto over =
          std::stable_partition(sleepers_.begin(), sleepers_.end(), [&](const Sleeper& s) { return s.end > now_; });
      due.assign(over, sleepers_.end());
      sleepers_.erase(over, sleepers_.end());
    }
    std::stable_sort(due.begin(), due.end(), [](const Sleeper& a, const Sleeper& b) { return a.end < b.end; });
    for (auto& s : due) fire(s);
    changed_.notify_all();
  }

  // The lengths of the sleeps begun so far (also those of no length), in the order they began.
  Waiting begun() const {
    std::lock_guard l(m_);
    return begun_;
  }
  // The lengths of the sleeps waiting now, in the order they began.
  Waiting waiting() const {
    std::lock_guard l(m_);
    Waiting out;
    for (const auto& s : sleepers_) out.push_back(s.length);
    return out;
  }
  // The number of waiting sleeps of length `d`.
  std::size_t waiting(milliseconds d) const {
    std::lock_guard l(m_);
    return static_cast<std::size_t>(
        std::count_if(sleepers_.begin(), sleepers_.end(), [d](const Sleeper& s) { return s.length == d; }));
  }
  // Blocks until `ready` holds for the waiting sleeps. The bound of real time only keeps a broken
  // test from hanging: false after it.
  bool wait_until(const std::function<bool(const Waiting&)>& ready,
                  std::chrono::seconds bound = std::chrono::seconds(60)) {
    std::unique_lock l(m_);
    return changed_.wait_for(l, bound, [&] {
      Waiting w;
      for (const auto& s : sleepers_) w.push_back(s.length);
      return ready(w);
    });
  }
  // Blocks until a sleep of length `d` waits.
  bool wait_for_sleep(milliseconds d) {
    return wait_until([d](const Waiting& w) { return std::find(w.begin(), w.end(), d) != w.end(); });
  }

  // Installs the process's one manual clock, its time and record fresh; the sleeps of an earlier test
  // that still wait are ended first. It lives as long as the process, as a task may outlive its test.
  static ManualClock& install() {
    static ManualClock* clock = new ManualClock;
    clock->release_all();
    {
      std::lock_guard l(clock->m_);
      clock->begun_.clear();
    }
    set_clock(clock);
    return *clock;
  }
  // Puts the real clock back and ends every sleep still waiting on this one.
  void uninstall() {
    set_clock(nullptr);
    release_all();
  }

 private:
  ManualClock() = default;

  struct Sleeper {
    std::uint64_t id;
    std::chrono::steady_clock::time_point end;
    milliseconds length;
    std::function<void()> fire;  // resumes the sleeping task, once
  };

  static void fire(Sleeper& s) { s.fire(); }
  void leave(std::uint64_t id) {
    {
      std::lock_guard l(m_);
      std::erase_if(sleepers_, [id](const Sleeper& s) { return s.id == id; });
    }
    changed_.notify_all();
  }
  void release_all() {
    std::vector<Sleeper> all;
    {
      std::lock_guard l(m_);
      all.swap(sleepers_);
    }
    for (auto& s : all) fire(s);
    changed_.notify_all();
  }

  mutable std::mutex m_;
  std::condition_variable changed_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  std::uint64_t next_id_ = 0;
  std::vector<Sleeper> sleepers_;
  Waiting begun_;
};

// Runs `work` on a thread of its own while the test ends the sleeps of `lengths` it begins, one after the
// other, each when it waits; answers the work's result.
template <class F>
auto through_sleeps(ManualClock& clock, const std::vector<std::chrono::milliseconds>& lengths, F work) {
  auto pending = std::async(std::launch::async, std::move(work));
  for (auto d : lengths) {
    if (!clock.wait_for_sleep(d)) {
      ADD_FAILURE() << "no sleep of " << d.count() << " ms began";
      break;
    }
    clock.advance(d);
  }
  return pending.get();
}

// Installs the manual clock for a scope.
struct ManualClockScope {
  ManualClock& clock = ManualClock::install();
  ManualClockScope() = default;
  ManualClockScope(const ManualClockScope&) = delete;
  ManualClockScope& operator=(const ManualClockScope&) = delete;
  ~ManualClockScope() { clock.uninstall(); }
};

}  // namespace norvane::async::testing
