/*
 * Carries wake-ups and lines between tasks: a notification that remembers one signal, a queue with
 * many putters and one taker built on it, and a count of tasks whose waiter is woken at zero. The
 * queue's lines and flags change under its own mutex, and the putting side raises the notification
 * after unlocking. A waiter checks its condition again after each wake-up, because a stored permit
 * may stem from a signal whose work is already done.
 */
#include "daemon/server/signals.h"

#include <atomic>
#include <vector>

namespace norvane::daemon::server {

struct Notify::State {
  async::Waiters waiters;
  bool permit = false;  // under the waiters' mutex
};

Notify::Notify() : s_(std::make_shared<State>()) {}

void Notify::notify() const {
  // The callback returns how many waiters to wake. The permit is stored only when nobody waits, so
  // one signal is not both handed over and kept.
  s_->waiters.wake([&](std::size_t waiting) -> std::size_t {
    if (waiting != 0) return 1;
    s_->permit = true;
    return 0;
  });
}

bool Notify::try_take() const {
  bool taken = false;
  // Wakes nobody; the call serves to reach the permit under the waiters' mutex.
  s_->waiters.wake([&](std::size_t) -> std::size_t {
    taken = std::exchange(s_->permit, false);
    return 0;
  });
  return taken;
}

async::Task<void> Notify::wait() const {
  auto s = s_;
  std::weak_ptr<State> weak = s_;
  // A signal that already reached a cancelled wait would be lost with it: store it.
  return s->waiters.wait([s] { return std::exchange(s->permit, false); },
                         [weak] {
                           if (auto st = weak.lock()) st->permit = true;
                         });
}

std::string OutgoingLine::text() const {
  std::string out;
  out.reserve(size());
  out += head;
  if (body) out += *body;
  out += tail;
  return out;
}

namespace detail {
struct OutboxQueue {
  std::mutex m;
  std::deque<OutgoingLine> lines;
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

void OutboxSender::put(OutgoingLine line) const {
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
  OutgoingLine& front = q_->lines.front();
  // A plain text lies wholly in the head and can be moved out; otherwise the pieces have to be
  // joined.
  std::string line = front.body || !front.tail.empty() ? front.text() : std::move(front.head);
  q_->lines.pop_front();
  return line;
}

async::Task<std::optional<OutgoingLine>> OutboxReceiver::next() {
  for (;;) {
    {
      std::lock_guard lock(q_->m);
      if (!q_->lines.empty()) {
        OutgoingLine line = std::move(q_->lines.front());
        q_->lines.pop_front();
        co_return line;
      }
      // Tested only once the queue is empty, so lines put before the last sender went are still
      // delivered.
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

TaskTracker::Token::~Token() {
  // fetch_sub returns the count before the decrement, so 1 means the last task has ended. A
  // moved-from token has no tracker and counts nothing.
  if (tracker_ != nullptr && tracker_->running_.fetch_sub(1) == 1) tracker_->idle_.notify();
}

TaskTracker::Token TaskTracker::track() {
  running_.fetch_add(1);
  return Token(this);
}

async::Task<void> TaskTracker::wait() {
  while (running_.load() != 0) co_await idle_.wait();
}

}  // namespace norvane::daemon::server
