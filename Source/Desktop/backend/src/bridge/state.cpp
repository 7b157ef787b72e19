/*
 * Routes requests to the current connection, or parks them until one is published or their wait
 * runs out. request() sends at once when the slot holds a connection and otherwise queues a
 * waiter; publish() sends the whole queue, and an expiry thread fails the waiters that are
 * overdue. The slot's mutex guards the connection, the queue and the two end flags, while the
 * welcome and the last error have mutexes of their own. Handlers run with the slot's mutex
 * released, because they may call back into the state or drop its last owner.
 */
#include <utility>

#include "bridge/bridge.h"
#include "bridge/slot.h"

namespace norvane::desktop::bridge {

void Slot::publish(ConnectionRef connection) {
  std::deque<Waiter> ready;
  {
    std::lock_guard lock(mutex);
    current = connection;
    // Swapping under the same lock that sets current leaves no gap: a request either joined the
    // queue before this and is sent below, or sees the new connection.
    ready.swap(waiters);
  }
  for (Waiter& w : ready) connection->request_async(std::move(w.op), std::move(w.done));
}

void Slot::clear() {
  std::lock_guard lock(mutex);
  current.reset();
}

void Slot::close_sender() {
  std::lock_guard lock(mutex);
  sender_gone = true;
  current.reset();
}

std::string LastError::not_running_text() {
  std::lock_guard lock(mutex);
  if (text) return std::string(kNotRunningText) + ": " + *text;
  return std::string(kNotRunningText) + ".";
}

void expire_waiters(const std::shared_ptr<Slot>& slot, const std::shared_ptr<LastError>& last_error) {
  std::unique_lock lock(slot->mutex);
  while (!slot->stopping) {
    if (slot->waiters.empty()) {
      slot->changed.wait(lock);
      continue;
    }
    // Looking at the front alone is enough, because the queue is ordered by deadline. After either
    // wait the loop starts over, since the front may have been sent or the slot may be stopping.
    const auto deadline = slot->waiters.front().deadline;
    if (std::chrono::steady_clock::now() < deadline) {
      slot->changed.wait_until(lock, deadline);
      continue;
    }
    std::deque<Slot::Waiter> expired;
    while (!slot->waiters.empty() && slot->waiters.front().deadline <= std::chrono::steady_clock::now()) {
      expired.push_back(std::move(slot->waiters.front()));
      slot->waiters.pop_front();
    }
    lock.unlock();
    const std::string text = last_error->not_running_text();
    for (Slot::Waiter& w : expired) w.done(std::unexpected(text));
    lock.lock();
  }
}

BridgeState::BridgeState(std::shared_ptr<Slot> slot, std::chrono::milliseconds connection_wait)
    : slot_(std::move(slot)), connection_wait_(connection_wait), last_error_(std::make_shared<LastError>()) {
  // The thread gets its own copies of both pointers, so the slot and the error text outlive the
  // state if the destructor has to detach it.
  expiry_ = std::thread(expire_waiters, slot_, last_error_);
}

BridgeState::~BridgeState() {
  std::deque<Slot::Waiter> left;
  {
    std::lock_guard lock(slot_->mutex);
    slot_->stopping = true;
    // Taken under the lock that sets stopping, so each waiter is answered by one side only: here,
    // or by the expiry thread if it had already removed it.
    left.swap(slot_->waiters);
  }
  slot_->changed.notify_all();
  // The last owner may be a request's own handler running on the expiry thread, which then ends by itself.
  if (expiry_.get_id() == std::this_thread::get_id()) {
    expiry_.detach();
  } else {
    expiry_.join();
  }
  const std::string text = last_error_->not_running_text();
  for (Slot::Waiter& w : left) w.done(std::unexpected(text));
}

void BridgeState::request(json::Value op, Done done) {
  if (op.is_null()) op = json::Value::Object{};
  if (!op.is_object()) return done(std::unexpected(std::string(kNotAnObjectText)));
  Slot::ConnectionRef connection;
  {
    std::lock_guard lock(slot_->mutex);
    connection = slot_->current;
    if (!connection && !slot_->sender_gone) {
      // Every waiter gets the same wait and its time is read under the lock, which keeps the queue
      // in deadline order.
      slot_->waiters.push_back({std::chrono::steady_clock::now() + connection_wait_, std::move(op), std::move(done)});
      slot_->changed.notify_all();
      return;
    }
  }
  if (!connection) return done(std::unexpected(last_error_->not_running_text()));
  // The request keeps its own hold on the connection until it has answered.
  connection->request_async(std::move(op),
                            [connection, done = std::move(done)](Result r) mutable { done(std::move(r)); });
}

json::Value BridgeState::status() const {
  bool connected = false;
  {
    std::lock_guard lock(slot_->mutex);
    connected = slot_->current != nullptr;
  }
  std::lock_guard welcome_lock(welcome_mutex_);
  json::Value error = nullptr;
  {
    std::lock_guard lock(last_error_->mutex);
    if (last_error_->text) error = *last_error_->text;
  }
  json::Value version = nullptr;
  if (const json::Value* v = welcome_.is_object() ? welcome_.find("daemonVersion") : nullptr) version = *v;
  return json::Value::Object{{"connected", connected},
                             {"daemonVersion", std::move(version)},
                             {"welcome", welcome_},
                             {"error", std::move(error)}};
}

bool BridgeState::store_error(const std::string& text) {
  std::lock_guard lock(last_error_->mutex);
  // True for a first failure or a new text, so the loop reports "unreachable" once for a run of
  // equal errors.
  const bool changed = !last_error_->text || *last_error_->text != text;
  last_error_->text = text;
  return changed;
}

void BridgeState::clear_error() {
  std::lock_guard lock(last_error_->mutex);
  last_error_->text.reset();
}

void BridgeState::set_welcome(const json::Value& welcome) {
  std::lock_guard lock(welcome_mutex_);
  welcome_ = welcome;
}

}  // namespace norvane::desktop::bridge
