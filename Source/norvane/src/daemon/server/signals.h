// The service's small waiting signals: a notification that stores one permit, the connection outbox
// (many putters that never wait, one taker that does) and the tracker of running tasks.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "async.h"

namespace norvane::daemon::server {

// Signalling while nobody waits stores one permit, so the next wait ends at once; further signals
// before that wait add nothing. Safe from any thread.
class Notify {
 public:
  Notify();
  void notify() const;
  // Takes the stored permit, if there is one, without waiting.
  bool try_take() const;
  // Ends once a permit is there (taking it). A cancelled wait gives nothing up.
  async::Task<void> wait() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// One line of the outbox without its line feed: a text, or a long shared text between a head and a
// tail (a kept tree answer), sent as its pieces so that the shared text is never copied.
struct OutgoingLine {
  std::string head;
  std::shared_ptr<const std::string> body;  // none for a plain text
  std::string tail;

  OutgoingLine(std::string text) : head(std::move(text)) {}
  OutgoingLine(const char* text) : head(text) {}
  OutgoingLine(std::string head, std::shared_ptr<const std::string> body, std::string tail)
      : head(std::move(head)), body(std::move(body)), tail(std::move(tail)) {}

  std::size_t size() const { return head.size() + (body ? body->size() : 0) + tail.size(); }
  // The pieces joined.
  std::string text() const;
};

namespace detail {
struct OutboxQueue;
}

// The putting end of a connection's outbox; copies share one queue. Putting never waits and a line put
// after the taker has gone is dropped. The queue ends for the taker once every putting end is gone.
class OutboxSender {
 public:
  void put(OutgoingLine line) const;
  bool closed() const;

 private:
  struct Holder;
  friend std::pair<OutboxSender, class OutboxReceiver> make_outbox();
  std::shared_ptr<Holder> h_;
};

// The taking end; exactly one per outbox. Dropping it discards what is queued and what comes later.
class OutboxReceiver {
 public:
  OutboxReceiver() = default;
  OutboxReceiver(OutboxReceiver&&) noexcept = default;
  OutboxReceiver& operator=(OutboxReceiver&&) noexcept;
  ~OutboxReceiver();
  // The next line, or none when the queue has ended.
  async::Task<std::optional<OutgoingLine>> next();
  // A queued line's text without waiting.
  std::optional<std::string> try_take();

 private:
  friend std::pair<OutboxSender, OutboxReceiver> make_outbox();
  void drop();
  std::shared_ptr<detail::OutboxQueue> q_;
};

std::pair<OutboxSender, OutboxReceiver> make_outbox();

// Counts running tasks; `wait` ends once none is left. Each task holds a token for its whole run.
class TaskTracker {
 public:
  class Token {
   public:
    explicit Token(TaskTracker* tracker) : tracker_(tracker) {}
    Token(Token&& other) noexcept : tracker_(std::exchange(other.tracker_, nullptr)) {}
    Token(const Token&) = delete;
    ~Token();

   private:
    TaskTracker* tracker_;
  };
  Token track();
  async::Task<void> wait();

 private:
  std::atomic<std::size_t> running_{0};
  Notify idle_;
};

}  // namespace norvane::daemon::server
