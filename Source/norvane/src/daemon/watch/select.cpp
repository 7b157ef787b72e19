/*
 * Waits for a stop, a wake-up or a time-out, first asking all three without suspending, from a
 * random start, and suspending only when none is ready.
 */
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <array>
#include <random>

#include "daemon/watch/watch.h"

namespace norvane::daemon::watch {

using namespace boost::asio::experimental::awaitable_operators;

namespace {
// Which source is looked at first on this poll, so an always-ready source can't starve the others.
unsigned first_source() {
  // One generator per thread, seeded once, so calls need no lock.
  thread_local std::minstd_rand rng{std::random_device{}()};
  return static_cast<unsigned>(rng() % 3);
}
}  // namespace

async::Task<WakeOutcome> select_wake(const transfer::CancelToken& stop, const server::Notify& wake, milliseconds wait) {
  const std::array<WakeOutcome, 3> order{WakeOutcome::Stopped, WakeOutcome::Woken, WakeOutcome::TimedOut};
  const unsigned start = first_source();
  for (unsigned i = 0; i < 3; ++i) {
    // Wraps round: a start of 2 asks for the time-out, then the stop, then the wake-up.
    const WakeOutcome source = order[(start + i) % 3];
    if (source == WakeOutcome::Stopped && stop.is_set()) co_return source;
    if (source == WakeOutcome::Woken && wake.try_take()) co_return source;
    if (source == WakeOutcome::TimedOut && wait.count() <= 0) co_return source;
  }
  auto outcome = co_await (stop.wait() || wake.wait() || async::sleep_for(wait));
  // The index follows the operands above, so `order` must list its outcomes in the same sequence.
  co_return order[outcome.index()];
}

}  // namespace norvane::daemon::watch
