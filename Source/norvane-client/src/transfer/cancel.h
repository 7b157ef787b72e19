// Cancellation tokens: set once, tested, awaited; a child is set with its parent. Shared work is given up
// only when every requester's token is set.
#pragma once

#include "async.h"

#include <memory>
#include <optional>
#include <vector>

namespace norvane::transfer {

class CancelToken {
 public:
  CancelToken();
  // A token set whenever this one is (at once when this one already is).
  CancelToken child() const;
  void cancel() const;
  bool is_set() const;
  // Completes once the token is set; a cancelled wait ends early.
  async::Task<void> wait() const;

  struct State;

 private:
  explicit CancelToken(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

using Tokens = std::vector<CancelToken>;

// True when the list is not empty and every token is set.
bool is_cancelled(const Tokens& tokens);
// Completes once every token is set, awaiting them in order; never with an empty list.
async::Task<void> wait_all(Tokens tokens);

}  // namespace norvane::transfer
