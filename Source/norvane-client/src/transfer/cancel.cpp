#include "transfer/cancel.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <mutex>

namespace asio = boost::asio;

namespace norvane::transfer {

struct CancelToken::State {
  std::mutex m;
  bool set = false;
  std::uint64_t next_id = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> waiters;
  std::vector<std::weak_ptr<State>> children;
};

namespace {
void set_state(const std::shared_ptr<CancelToken::State>& s) {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> waiters;
  std::vector<std::weak_ptr<CancelToken::State>> children;
  {
    std::lock_guard lock(s->m);
    if (s->set) return;
    s->set = true;
    waiters.swap(s->waiters);
    children.swap(s->children);
  }
  for (auto& [id, fire] : waiters) fire();
  for (auto& weak : children)
    if (auto c = weak.lock()) set_state(c);
}

// Never completes: what waiting on an empty token list means.
async::Task<void> forever() {
  CancelToken never;
  co_await never.wait();
}
}  // namespace

CancelToken::CancelToken() : s_(std::make_shared<State>()) {}

CancelToken CancelToken::child() const {
  auto c = std::make_shared<State>();
  bool parent_set;
  {
    std::lock_guard lock(s_->m);
    parent_set = s_->set;
    if (!parent_set) s_->children.push_back(c);
  }
  if (parent_set) c->set = true;
  return CancelToken(c);
}

void CancelToken::cancel() const {
  set_state(s_);
}

bool CancelToken::is_set() const {
  std::lock_guard lock(s_->m);
  return s_->set;
}

async::Task<void> CancelToken::wait() const {
  // Not a coroutine: GCC 12 would destroy the initiation's copy of `s` twice inside a co_await.
  auto s = s_;
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [s](auto handler) {
        using Handler = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler, async::Runtime::global().executor());
        auto h = std::make_shared<Handler>(std::move(handler));
        auto fired = std::make_shared<std::atomic<bool>>(false);
        auto fire = [h, ex, fired, slot]() mutable {
          if (fired->exchange(true)) return;
          asio::post(ex, [h]() mutable { std::move (*h)(); });
        };
        std::unique_lock lock(s->m);
        if (s->set) {
          lock.unlock();
          fire();
          return;
        }
        std::uint64_t id = s->next_id++;
        s->waiters.emplace_back(id, fire);
        lock.unlock();
        if (slot.is_connected()) {
          std::weak_ptr<State> weak = s;
          slot.assign([weak, id, fire](asio::cancellation_type) mutable {
            if (auto st = weak.lock()) {
              std::lock_guard l(st->m);
              std::erase_if(st->waiters, [id](const auto& w) { return w.first == id; });
            }
            fire();
          });
        }
      },
      asio::use_awaitable);
}

bool is_cancelled(const Tokens& tokens) {
  if (tokens.empty()) return false;
  for (const auto& t : tokens)
    if (!t.is_set()) return false;
  return true;
}

async::Task<void> wait_all(Tokens tokens) {
  if (tokens.empty()) co_await forever();
  for (const auto& t : tokens) co_await t.wait();
}

}  // namespace norvane::transfer
