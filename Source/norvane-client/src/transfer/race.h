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
#include <functional>
#include <optional>
#include <vector>

namespace norvane::transfer {

// The work's result, or nothing when every token was set first (the work is then dropped where it stands).
// A failure (an exception) of the work is passed on.
template <class T>
async::Task<std::optional<T>> race(async::Task<T> work, Tokens tokens) {
  namespace asio = boost::asio;
  // Both sides run on the task's own strand, so the group cancels the loser from the thread the winner
  // finished on. On that strand each side also starts at once, inside the launch, and is waiting by
  // the time the group can cancel it: a side cancelled before it ever ran makes Asio's spawn throw
  // past its own handler (Boost 1.81), which ends the process.
  auto ex = co_await asio::this_coro::executor;
  auto wrapped = [](async::Task<T> w) -> async::Task<std::optional<T>> { co_return co_await std::move(w); };
  auto [order, e1, r1, e2] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, wrapped(std::move(work)), asio::deferred),
                                                       asio::co_spawn(ex, wait_all(std::move(tokens)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (e1) std::rethrow_exception(e1);
    co_return std::move(r1);
  }
  co_return std::nullopt;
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
