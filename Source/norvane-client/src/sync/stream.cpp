// The one-slot wake-up signal and the event stream's line and field rules.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "names.h"
#include "sync/sync.h"

namespace asio = boost::asio;

namespace norvane::sync {

milliseconds next_delay(milliseconds delay, const FeedTimings& timings) {
  return std::min(delay * 2, timings.max_retry_delay);
}

struct WakeSignal::State {
  std::mutex m;
  bool pending = false;
  std::uint64_t next_id = 0;
  std::optional<std::pair<std::uint64_t, std::function<void()>>> waiter;
};

WakeSignal::WakeSignal() : s_(std::make_shared<State>()) {}

void WakeSignal::wake() const {
  std::function<void()> fire;
  {
    std::lock_guard lock(s_->m);
    if (s_->waiter) {
      fire = std::move(s_->waiter->second);
      s_->waiter.reset();
    } else {
      s_->pending = true;
    }
  }
  if (fire) fire();
}

async::Task<void> WakeSignal::wait() const {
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
        if (s->pending) {
          s->pending = false;
          lock.unlock();
          fire();
          return;
        }
        std::uint64_t id = s->next_id++;
        s->waiter.emplace(id, fire);
        if (slot.is_connected()) {
          std::weak_ptr<State> weak = s;
          slot.assign([weak, id, fire](asio::cancellation_type) mutable {
            if (auto st = weak.lock()) {
              std::lock_guard l(st->m);
              if (st->waiter && st->waiter->first == id) st->waiter.reset();
            }
            fire();
          });
        }
      },
      asio::use_awaitable);
}

void PendingEvent::apply_line(std::string_view line) {
  if (line.starts_with(':')) return;
  std::string_view field = line, value;
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "data") {
    if (!data) {
      data = std::string(value);
    } else {
      *data += '\n';
      *data += value;
    }
  } else if (field == "event") {
    event = std::string(value);
  }
}

std::optional<std::vector<StreamEvent>> StreamReader::add(std::string_view piece) {
  buffer_ += piece;
  if (buffer_.size() > kMaxLineBuffer) return std::nullopt;
  std::vector<StreamEvent> events;
  std::size_t start = 0;
  for (std::size_t lf = buffer_.find('\n'); lf != std::string::npos; lf = buffer_.find('\n', start)) {
    std::string line = protocol::names::to_valid_utf8(std::string_view(buffer_).substr(start, lf + 1 - start));
    start = lf + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (!line.empty()) {
      pending_.apply_line(line);
    } else {
      events.push_back(
          StreamEvent{std::exchange(pending_.event, std::nullopt), std::exchange(pending_.data, std::nullopt)});
    }
  }
  buffer_.erase(0, start);
  return events;
}

}  // namespace norvane::sync
