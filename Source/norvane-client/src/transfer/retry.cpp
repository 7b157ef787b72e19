/*
 * Sends a request in a loop, judging each outcome by its status or by the failure's permanent
 * flag, with a growing pause between attempts.
 */
#include "transfer/retry.h"

#include "platform/random.h"

#include <array>
#include <optional>

namespace norvane::transfer {

bool is_retryable_status(std::uint16_t status) {
  return status == 429 || (status >= 500 && status <= 599);
}

std::uint8_t random_jitter_byte() {
  std::array<std::uint8_t, 1> b{};
  if (!platform::random_bytes(b)) return 0;
  return b[0];
}

async::Task<Outcome> with_retry(http::Request request, const RetryPolicy& policy) {
  auto wait = policy.first_wait;
  for (int attempt = 1;; ++attempt) {
    std::optional<http::Request> spare;
    // The copy is taken before the send, and the next attempt starts from it; a streamed body
    // leaves it empty, which ends the loop after one outcome.
    if (!request.inner.body_source) spare = request;
    auto outcome = co_await request.client.send(request.inner);
    bool retryable = outcome ? is_retryable_status(outcome->status()) : !outcome.error().permanent;
    if (!retryable || !spare || attempt >= policy.attempts) co_return outcome;
    std::uint8_t j = policy.jitter ? policy.jitter() : random_jitter_byte();
    // The defaults wait 200, 400, 800 and 1600 ms, plus jitter; the fifth outcome returns at once.
    co_await async::sleep_for(wait + std::chrono::milliseconds(j));
    wait *= 2;
    request = std::move(*spare);
  }
}

}  // namespace norvane::transfer
