#include "daemon/server/signals.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <vector>

namespace asio = boost::asio;

namespace norvane::daemon::server {

struct Notify::State {
  std::mutex m;
  bool permit = false;
  std::uint64_t next_id = 0;
  std::deque<std::pair<std::uint64_t, std::function<void()>>> waiters;
};

Notify::Notify() : s_(std::make_shared<State>()) {}

void Notify::notify() const {
  std::function<void()> fire;
  {
    std::lock_guard lock(s_->m);
    if (s_->waiters.empty()) {
      s_->permit = true;
      return;
    }
    fire = std::move(s_->waiters.front().second);
    s_->waiters.pop_front();
  }
  fire();
}

bool Notify::try_take() const {
  std::lock_guard lock(s_->m);
  return std::exchange(s_->permit, false);
}

async::Task<void> Notify::wait() const {
  // Not a coroutine: GCC 12 would destroy the initiation's copy of `s` twice inside a co_await.
  auto s = s_;
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [s](auto handler) {
        using Handler = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler, async::Runtime::global().executor());
        auto h = std::make_shared<Handler>(std::move(handler));
        auto fired = std::make_shared<std::atomic<bool>>(false);
        auto fire = [h, ex, fired]() mutable {
          if (fired->exchange(true)) return;
          asio::post(ex, [h]() mutable { std::move (*h)(); });
        };
        std::unique_lock lock(s->m);
        if (std::exchange(s->permit, false)) {
          lock.unlock();
          fire();
          return;
        }
        const std::uint64_t id = s->next_id++;
        s->waiters.emplace_back(id, fire);
        lock.unlock();
        if (slot.is_connected()) {
          std::weak_ptr<State> weak = s;
          slot.assign([weak, id, fire](asio::cancellation_type) mutable {
            if (auto st = weak.lock()) {
              std::lock_guard l(st->m);
              // A signal that already reached this waiter would be lost with the cancelled wait: store it.
              if (std::erase_if(st->waiters, [id](const auto& w) { return w.first == id; }) == 0) st->permit = true;
            }
            fire();
          });
        }
      },
      asio::use_awaitable);
}

namespace detail {
struct OutboxQueue {
  std::mutex m;
  std::deque<std::string> lines;
  bool taker_gone = false;
  bool ended = false;  // every putting end is gone
  Notify ready;
};
}  // namespace detail

struct OutboxSender::Holder {
  std::shared_ptr<detail::OutboxQueue> q;
  ~Holder() {
    if (!q) return;
    {
      std::lock_guard lock(q->m);
      q->ended = true;
    }
    q->ready.notify();
  }
};

void OutboxSender::put(std::string line) const {
  auto& q = *h_->q;
  {
    std::lock_guard lock(q.m);
    if (q.taker_gone) return;
    q.lines.push_back(std::move(line));
  }
  q.ready.notify();
}

bool OutboxSender::closed() const {
  std::lock_guard lock(h_->q->m);
  return h_->q->taker_gone;
}

OutboxReceiver& OutboxReceiver::operator=(OutboxReceiver&& o) noexcept {
  if (this != &o) {
    drop();
    q_ = std::move(o.q_);
  }
  return *this;
}

OutboxReceiver::~OutboxReceiver() {
  drop();
}

void OutboxReceiver::drop() {
  if (!q_) return;
  std::lock_guard lock(q_->m);
  q_->taker_gone = true;
  q_->lines.clear();
}

std::optional<std::string> OutboxReceiver::try_take() {
  std::lock_guard lock(q_->m);
  if (q_->lines.empty()) return std::nullopt;
  std::string line = std::move(q_->lines.front());
  q_->lines.pop_front();
  return line;
}

async::Task<std::optional<std::string>> OutboxReceiver::next() {
  for (;;) {
    {
      std::lock_guard lock(q_->m);
      if (!q_->lines.empty()) {
        std::string line = std::move(q_->lines.front());
        q_->lines.pop_front();
        co_return line;
      }
      if (q_->ended) co_return std::nullopt;
    }
    co_await q_->ready.wait();
  }
}

std::pair<OutboxSender, OutboxReceiver> make_outbox() {
  auto q = std::make_shared<detail::OutboxQueue>();
  OutboxSender sender;
  sender.h_ = std::make_shared<OutboxSender::Holder>();
  sender.h_->q = q;
  OutboxReceiver receiver;
  receiver.q_ = std::move(q);
  return {std::move(sender), std::move(receiver)};
}

}  // namespace norvane::daemon::server
