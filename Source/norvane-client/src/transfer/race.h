// Racing work against the cancellation of its requesters, and running work items with bounded fan-out.
// Included by the pipelines' sources only (it pulls in Asio's operators).
#pragma once

#include "async.h"
#include "transfer/cancel.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

namespace norvane::transfer {

namespace race_detail {

// How the watch over the tokens ended: every token set, or the work over first.
enum class Ended { by_work, by_tokens };

// The work's end cancels nothing; the tokens' win cancels the work. The watch is never cancelled by the
// group: Boost 1.81's co_spawn throws outside every handler ("co_await: Operation canceled") when a
// spawned task is cancelled before its body has first run, which the watch could be once the work ends
// at once. It ends on its own instead, woken through its copies of the tokens.
struct CancelWorkOnTokens {
  template <class U>
  boost::asio::cancellation_type_t operator()(const std::exception_ptr&, const U&) const {
    return boost::asio::cancellation_type::none;
  }
  boost::asio::cancellation_type_t operator()(const std::exception_ptr& e, Ended ended) const {
    return e || ended == Ended::by_tokens ? boost::asio::cancellation_type::all : boost::asio::cancellation_type::none;
  }
};

// Sets the watch's tokens when the work ends, whichever way.
struct WakeOnExit {
  Tokens watched;
  ~WakeOnExit() {
    for (const auto& t : watched) t.cancel();
  }
};

}  // namespace race_detail

// The work's result, or nothing when every token was set first (the work is then dropped where it stands).
// A failure (an exception) of the work is passed on.
template <class T>
async::Task<std::optional<T>> race(async::Task<T> work, Tokens tokens) {
  namespace asio = boost::asio;
  using race_detail::Ended;
  // Both sides run on one strand: the group cancels the work from the thread the watch finished on, and
  // a cancellation signal must not be emitted while the other side is installing its handler (the
  // cancellation would be lost and the race would never end).
  auto ex = asio::make_strand(co_await asio::this_coro::executor);
  // The watch waits on children of the callers' tokens (or on `done` alone when there are none), which
  // the work's end sets too; the callers' own tokens are never set here.
  CancelToken done;
  Tokens watched;
  for (const auto& t : tokens) watched.push_back(t.child());
  if (watched.empty()) watched.push_back(done);
  auto wrapped = [](async::Task<T> w, CancelToken done, Tokens watched) -> async::Task<std::optional<T>> {
    watched.push_back(std::move(done));
    race_detail::WakeOnExit wake{std::move(watched)};
    co_return co_await std::move(w);
  };
  auto watch = [](Tokens watched, CancelToken done) -> async::Task<Ended> {
    co_await wait_all(std::move(watched));
    co_return done.is_set() ? Ended::by_work : Ended::by_tokens;
  };
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, wrapped(std::move(work), done, watched), asio::deferred),
      asio::co_spawn(ex, watch(watched, done), asio::deferred));
  const race_detail::CancelWorkOnTokens condition;
  auto [order, e1, r1, e2, ended] = co_await std::move(group).async_wait(condition, asio::use_awaitable);
  if (e2 || ended == Ended::by_tokens) co_return std::nullopt;
  if (e1) std::rethrow_exception(e1);
  co_return std::move(r1);
}

// Runs item(0) .. item(count - 1), at most `limit` at once, taken in order as earlier ones finish.
inline async::Task<void> fan_out(std::size_t count, std::size_t limit,
                                 std::function<async::Task<void>(std::size_t)> item) {
  if (count == 0) co_return;
  auto ex = co_await boost::asio::this_coro::executor;
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  auto runner = [next, count, &item]() -> async::Task<void> {
    for (std::size_t i = next->fetch_add(1); i < count; i = next->fetch_add(1)) co_await item(i);
  };
  using Op = decltype(boost::asio::co_spawn(ex, runner(), boost::asio::deferred));
  std::vector<Op> ops;
  for (std::size_t k = 0; k < std::min(limit, count); ++k)
    ops.push_back(boost::asio::co_spawn(ex, runner(), boost::asio::deferred));
  auto [order, errors] = co_await boost::asio::experimental::make_parallel_group(std::move(ops))
                             .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace norvane::transfer
