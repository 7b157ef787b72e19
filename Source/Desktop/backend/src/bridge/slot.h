// The watched slot between the connection loop and the requests: the current connection or nothing, and
// the requests waiting for one to be published.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bridge/bridge.h"

namespace norvane::desktop::bridge {

class Slot {
 public:
  using ConnectionRef = std::shared_ptr<const daemon::frontend::Connection>;
  struct Waiter {
    std::chrono::steady_clock::time_point deadline;
    json::Value op;
    Done done;
  };

  // The loop: publishes the connection and sends every waiting request over it.
  void publish(ConnectionRef connection);
  // The loop: the connection has ended.
  void clear();
  // The loop has ended: nothing will be published again.
  void close_sender();

  std::mutex mutex;
  std::condition_variable changed;  // a waiter was added, or the state is stopping
  ConnectionRef current;
  std::deque<Waiter> waiters;  // in arrival order, so by deadline
  bool sender_gone = false;
  bool stopping = false;
};

// The last connect failure, behind its own mutex.
struct LastError {
  std::mutex mutex;
  std::optional<std::string> text;
  // "Norvane's background service isn't running." or its colon form with the last failure.
  std::string not_running_text();
};

// Fails the waiting requests whose connection wait has passed, until the slot is stopping.
void expire_waiters(const std::shared_ptr<Slot>& slot, const std::shared_ptr<LastError>& last_error);

}  // namespace norvane::desktop::bridge
