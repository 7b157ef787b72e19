#include "async.h"

#include "blocking_pool.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <thread>
#include <vector>

namespace asio = boost::asio;

namespace norvane::async {

struct Runtime::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  // Much blocking work waits on the disk (writes, flushes, renames): more threads than cores let those
  // waits overlap, so the system can write several files together. A command's first two blocking
  // steps (a workspace's opening and its scan, say) find a thread each.
  BlockingPool blocking{2, 16};
  std::vector<std::thread> threads;

  Impl() {
    unsigned n = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
    for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
    for (auto& t : threads) t.detach();
  }
};

Runtime::Runtime() : impl_(new Impl) {}

Runtime& Runtime::global() {
  // Never destroyed: runtime threads may still be running while static objects are torn down.
  static Runtime* rt = new Runtime;
  return *rt;
}

Executor Runtime::executor() {
  return impl_->io.get_executor();
}
void Runtime::run_blocking(std::move_only_function<void()> job) {
  impl_->blocking.post(std::move(job));
}

namespace detail {

// Every task runs on a strand of its own: the branches of `||` and of parallel groups run on the task's
// executor, and the cancellation signals between them are not safe across threads.
void block_on_void(Task<void> task) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(asio::make_strand(Runtime::global().executor()), std::move(task), [&](std::exception_ptr e) {
    std::lock_guard lock(m);
    error = e;
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
  if (error) std::rethrow_exception(error);
}

void spawn_detached(Task<void> task) {
  asio::co_spawn(asio::make_strand(Runtime::global().executor()), std::move(task), asio::detached);
}

// Not a coroutine, so the initiation owns the work outright.
Task<void> run_blocking_erased(std::function<void()> fn) {
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [fn = std::move(fn)](auto handler) mutable {
        Runtime::global().run_blocking([fn = std::move(fn), h = std::move(handler)]() mutable {
          fn();
          auto ex = asio::get_associated_executor(h);
          asio::dispatch(ex, std::move(h));
        });
      },
      asio::use_awaitable);
}

}  // namespace detail

// ---- AsyncMutex ----

struct AsyncMutex::Waiter {
  // Completes the waiting task on its own executor.
  std::function<void(boost::system::error_code)> fire;
};

AsyncMutex::AsyncMutex() = default;
AsyncMutex::~AsyncMutex() = default;

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(m_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

std::size_t AsyncMutex::waiting() {
  std::lock_guard lock(m_);
  return waiters_.size();
}

Task<void> AsyncMutex::wait_turn() {
  return asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      [this](auto handler) {
        using Handler = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler, Runtime::global().executor());
        auto h = std::make_shared<Handler>(std::move(handler));
        auto w = std::make_shared<Waiter>();
        w->fire = [h, ex, slot](boost::system::error_code ec) mutable {
          if (slot.is_connected()) slot.clear();
          asio::post(ex, [h, ec]() mutable { std::move (*h)(ec); });
        };
        std::unique_lock lock(m_);
        if (!locked_) {
          locked_ = true;
          lock.unlock();
          w->fire({});
          return;
        }
        if (slot.is_connected()) {
          std::weak_ptr<Waiter> weak = w;
          slot.assign([this, weak](asio::cancellation_type) {
            auto w = weak.lock();
            if (!w) return;
            std::unique_lock lock(m_);
            auto it = std::find(waiters_.begin(), waiters_.end(), w);
            if (it == waiters_.end()) return;
            waiters_.erase(it);
            lock.unlock();
            asio::post(Runtime::global().executor(), [w] { w->fire(asio::error::operation_aborted); });
          });
        }
        waiters_.push_back(std::move(w));
      },
      asio::use_awaitable);
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  auto waiting = wait_turn();
  co_await std::move(waiting);
  Guard g(this);
  co_return std::move(g);  // a named guard: GCC 12 may destroy a temporary one twice
}

void AsyncMutex::unlock() {
  std::unique_lock lock(m_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Hand the lock straight to the next waiter: it stays locked.
  auto w = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  w->fire({});
}

// ---- Waiters ----

struct Waiters::State {
  std::mutex m;
  std::uint64_t next_id = 0;
  // A list: an empty deque holds a map and a block of about 550 bytes, and every cancellation token
  // has its waiters, one a file in a pull of many.
  std::list<std::pair<std::uint64_t, std::function<void()>>> waiting;
};

Waiters::Waiters() : s_(std::make_shared<State>()) {}

Task<void> Waiters::wait(std::function<bool()> ready, std::function<void()> lost) const {
  // Not a coroutine: GCC 12 would destroy the initiation's copies twice inside a co_await.
  auto s = s_;
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [s, ready = std::move(ready), lost = std::move(lost)](auto handler) mutable {
        using Handler = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler, Runtime::global().executor());
        auto h = std::make_shared<Handler>(std::move(handler));
        auto fired = std::make_shared<std::atomic<bool>>(false);
        auto fire = [h, ex, fired]() mutable {
          if (fired->exchange(true)) return;
          asio::post(ex, [h]() mutable { std::move (*h)(); });
        };
        std::unique_lock lock(s->m);
        if (ready && ready()) {
          lock.unlock();
          fire();
          return;
        }
        const std::uint64_t id = s->next_id++;
        s->waiting.emplace_back(id, fire);
        lock.unlock();
        if (slot.is_connected()) {
          std::weak_ptr<State> weak = s;
          slot.assign([weak, id, fire, lost = std::move(lost)](asio::cancellation_type) mutable {
            if (auto st = weak.lock()) {
              std::lock_guard l(st->m);
              if (std::erase_if(st->waiting, [id](const auto& w) { return w.first == id; }) == 0 && lost) lost();
            }
            fire();
          });
        }
      },
      asio::use_awaitable);
}

void Waiters::wake(const std::function<std::size_t(std::size_t waiting)>& choose) const {
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lock(s_->m);
    const std::size_t n = std::min(choose(s_->waiting.size()), s_->waiting.size());
    for (std::size_t i = 0; i < n; ++i) {
      woken.push_back(std::move(s_->waiting.front().second));
      s_->waiting.pop_front();
    }
  }
  for (auto& fire : woken) fire();
}

// ---- Room ----

struct Room::State {
  explicit State(std::size_t size) : free(size), size(size) {}
  std::size_t free;  // under the waiters' lock, as every use of it
  const std::size_t size;
  Waiters woken;
  void wake_one() {
    woken.wake([this](std::size_t waiting) { return std::min<std::size_t>({waiting, free, 1}); });
  }
};

Room::Room(std::size_t size) : s_(std::make_shared<State>(size)) {}

Task<void> Room::enter() const {
  auto s = s_;
  for (;;) {
    bool taken = false;
    auto take = [s, &taken] {
      if (s->free == 0) return false;
      --s->free;
      taken = true;
      return true;
    };
    // Called under the waiters' lock: the wake goes on from the runtime.
    auto lost = [s] { asio::post(Runtime::global().executor(), [s] { s->wake_one(); }); };
    auto wait = s->woken.wait(take, lost);
    co_await std::move(wait);
    if (taken) co_return;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }
}

void Room::leave() const {
  State& s = *s_;
  s.woken.wake([&s](std::size_t waiting) {
    ++s.free;
    return std::min(waiting, s.free);
  });
}

std::size_t Room::inside() const {
  State& s = *s_;
  std::size_t n = 0;
  s.woken.wake([&s, &n](std::size_t) {
    n = s.size - s.free;
    return std::size_t{0};
  });
  return n;
}

// ---- Clock ----

namespace {
class RealClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  Task<void> sleep(std::chrono::milliseconds d) override {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
  }
};
RealClock real_clock;
std::atomic<Clock*> current_clock{&real_clock};
}  // namespace

Clock& clock() {
  return *current_clock.load();
}
void set_clock(Clock* c) {
  current_clock.store(c ? c : &real_clock);
}

}  // namespace norvane::async
