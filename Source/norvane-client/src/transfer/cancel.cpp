#include "transfer/cancel.h"

namespace norvane::transfer {

struct CancelToken::State {
  async::Waiters waiters;
  // Both under the waiters' mutex.
  bool set = false;
  std::vector<std::weak_ptr<State>> children;
};

namespace {
void set_state(const std::shared_ptr<CancelToken::State>& s) {
  std::vector<std::weak_ptr<CancelToken::State>> children;
  s->waiters.wake([&](std::size_t waiting) -> std::size_t {
    if (s->set) return 0;
    s->set = true;
    children.swap(s->children);
    return waiting;
  });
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
  bool parent_set = false;
  s_->waiters.wake([&](std::size_t) -> std::size_t {
    parent_set = s_->set;
    if (!parent_set) s_->children.push_back(c);
    return 0;
  });
  if (parent_set) c->set = true;
  return CancelToken(c);
}

void CancelToken::cancel() const {
  set_state(s_);
}

bool CancelToken::is_set() const {
  bool set = false;
  s_->waiters.wake([&](std::size_t) -> std::size_t {
    set = s_->set;
    return 0;
  });
  return set;
}

async::Task<void> CancelToken::wait() const {
  auto s = s_;
  return s->waiters.wait([s] { return s->set; });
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
