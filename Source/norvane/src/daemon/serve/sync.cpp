/*
 * Builds the waiting primitives on Asio channels: closing a channel releases its waiters for good,
 * while a one-slot channel stores a single permit. The outbox and the task tracker keep their own
 * data and use the notification only as a hint, so a wake says there may be something to do, not
 * how much.
 */
#include "daemon/serve/sync.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace norvane::daemon::serve {

namespace asio = boost::asio;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct CancelToken::State {
  std::atomic<bool> cancelled{false};
  Channel channel{async::Runtime::global().executor(), 0};
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
  // The flag is set before the channel closes, so a waiter woken by the close finds it set and
  // leaves its loop.
  if (!state_->cancelled.exchange(true)) state_->channel.close();
}

bool CancelToken::cancelled() const {
  return state_->cancelled.load();
}

async::Task<void> CancelToken::wait() const {
  // The copy keeps the channel alive while the task is suspended, even if the token goes.
  auto state = state_;
  // Nothing is ever sent: a receive ends when the channel closes (or the wait itself is cancelled).
  while (!state->cancelled.load()) co_await state->channel.async_receive(asio::as_tuple(asio::use_awaitable));
}

struct Notify::State {
  Channel channel{async::Runtime::global().executor(), 1};
};

Notify::Notify() : state_(std::make_shared<State>()) {}

void Notify::signal() const {
  // A full channel already holds the one permit.
  state_->channel.try_send(boost::system::error_code());
}

async::Task<void> Notify::wait() const {
  auto state = state_;
  co_await state->channel.async_receive(asio::as_tuple(asio::use_awaitable));
}

void Outbox::put(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    lines_.push_back(std::move(line));
  }
  // Three puts before a wait still leave one permit, so the writer must take until the queue is
  // empty before waiting again.
  ready_.signal();
}

std::optional<std::string> Outbox::take() {
  std::lock_guard lock(mutex_);
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

void Outbox::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  lines_.clear();
}

TaskTracker::Token::~Token() {
  // The value before the subtraction is 1 only for the last running task; a moved-from token holds
  // null and counts nothing.
  if (tracker_ != nullptr && tracker_->running_.fetch_sub(1) == 1) tracker_->idle_.signal();
}

TaskTracker::Token TaskTracker::track() {
  running_.fetch_add(1);
  return Token(this);
}

async::Task<void> TaskTracker::wait() {
  while (running_.load() != 0) co_await idle_.wait();
}

}  // namespace norvane::daemon::serve
