#include "transfer/cancel.h"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <stdexcept>
#include <utility>

namespace norvane::transfer {

namespace {
using Weak = std::weak_ptr<CancelToken::State>;

// Children that have gone are dropped before a list grows: a name of one would keep its memory.
template <class List, class Expired>
void make_room(List& children, Expired expired) {
  if (children.size() < children.capacity()) return;
  std::erase_if(children, expired);
  if (children.size() > children.capacity() / 2) children.reserve(children.capacity() * 2);
}
}  // namespace

// A group's members: which are set, and the children made of single members.
struct Members {
  std::vector<std::uint8_t> set;
  std::vector<std::pair<std::uint32_t, Weak>> children;
};

struct CancelToken::State {
  async::Waiters waiters;
  // All under the waiters' mutex.
  bool set = false;
  std::vector<Weak> children;
  std::unique_ptr<Members> members;  // a group's only

  bool is_set(std::uint32_t member) const { return set || (member != kWhole && members->set[member]); }
};

namespace {
void set_all(std::vector<Weak>& children);

void set_state(const std::shared_ptr<CancelToken::State>& s) {
  std::vector<Weak> children;
  s->waiters.wake([&](std::size_t waiting) -> std::size_t {
    if (s->set) return 0;
    s->set = true;
    children.swap(s->children);
    if (s->members)
      for (auto& [member, child] : s->members->children) children.push_back(std::move(child));
    if (s->members) s->members->children.clear();
    return waiting;
  });
  set_all(children);
}

void set_all(std::vector<Weak>& children) {
  for (auto& weak : children)
    if (auto c = weak.lock()) set_state(c);
}

// Sets one member of a group, and its children; the group's waiters look again.
void set_member(const std::shared_ptr<CancelToken::State>& s, std::uint32_t member) {
  std::vector<Weak> children;
  s->waiters.wake([&](std::size_t waiting) -> std::size_t {
    if (s->is_set(member)) return 0;
    s->members->set[member] = 1;
    std::erase_if(s->members->children, [&](auto& entry) {
      if (entry.first != member) return false;
      children.push_back(std::move(entry.second));
      return true;
    });
    return waiting;
  });
  set_all(children);
}

// A member's wait: a group's waiters are all woken whenever any member is set. A wait given up ends
// as the plain wait does, with the runtime's abort.
async::Task<void> wait_member(std::shared_ptr<CancelToken::State> s, std::uint32_t member) {
  bool set = false;
  const auto ready = [&set, s, member] { return set = s->is_set(member); };
  for (;;) {
    co_await s->waiters.wait(ready);
    if (set) co_return;
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none)
      throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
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
    parent_set = s_->is_set(member_);
    if (parent_set) return 0;
    if (member_ == kWhole) {
      make_room(s_->children, [](const Weak& w) { return w.expired(); });
      s_->children.push_back(c);
    } else {
      make_room(s_->members->children, [](const auto& entry) { return entry.second.expired(); });
      s_->members->children.emplace_back(member_, c);
    }
    return 0;
  });
  if (parent_set) c->set = true;
  return CancelToken(c);
}

CancelToken::Group CancelToken::group(std::size_t count) const {
  if (count >= kWhole) throw std::length_error("too many members for one cancellation group");
  auto g = child();
  g.s_->waiters.wake([&](std::size_t) -> std::size_t {
    g.s_->members = std::make_unique<Members>();
    g.s_->members->set.assign(count, 0);
    return 0;
  });
  return Group(std::move(g.s_));
}

std::size_t CancelToken::Group::size() const {
  std::size_t n = 0;
  s_->waiters.wake([&](std::size_t) -> std::size_t {
    n = s_->members->set.size();
    return 0;
  });
  return n;
}

void CancelToken::cancel() const {
  if (member_ == kWhole) {
    set_state(s_);
  } else {
    set_member(s_, member_);
  }
}

bool CancelToken::is_set() const {
  bool set = false;
  s_->waiters.wake([&](std::size_t) -> std::size_t {
    set = s_->is_set(member_);
    return 0;
  });
  return set;
}

async::Task<void> CancelToken::wait() const {
  auto s = s_;
  bool group = false;
  s->waiters.wake([&](std::size_t) -> std::size_t {
    group = s->members != nullptr;
    return 0;
  });
  if (group) return wait_member(std::move(s), member_);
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
