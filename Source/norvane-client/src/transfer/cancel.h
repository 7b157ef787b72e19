// Cancellation tokens: set once, tested, awaited; a child is set with its parent. Shared work is given up
// only when every requester's token is set.
#pragma once

#include "async.h"

#include <cstdint>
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

  class Group;
  // A child with `count` members, each a token set with the group or on its own; many tokens in one
  // record, for the files of one transfer.
  Group group(std::size_t count) const;

  struct State;

 private:
  static constexpr std::uint32_t kWhole = UINT32_MAX;
  explicit CancelToken(std::shared_ptr<State> s, std::uint32_t member = kWhole) : s_(std::move(s)), member_(member) {}
  std::shared_ptr<State> s_;
  std::uint32_t member_ = kWhole;
};

class CancelToken::Group {
 public:
  // Member `i` as a token of its own: setting it sets no other member.
  CancelToken member(std::size_t i) const { return CancelToken(s_, static_cast<std::uint32_t>(i)); }
  CancelToken whole() const { return CancelToken(s_); }
  std::size_t size() const;

 private:
  friend class CancelToken;
  explicit Group(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

using Tokens = std::vector<CancelToken>;

// True when the list is not empty and every token is set.
bool is_cancelled(const Tokens& tokens);
// Completes once every token is set, awaiting them in order; never with an empty list.
async::Task<void> wait_all(Tokens tokens);

}  // namespace norvane::transfer
