// The retry of requests that move bytes to and from storage: five attempts on transport failures (but
// not on a request that can't be made or a redirect that can't be followed), 429 and 5xx, waiting 200 ms
// doubling plus 0 to 255 ms of jitter.
#pragma once

#include "async.h"
#include "http.h"
#include "transport.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>

namespace norvane::transfer {

using Outcome = std::expected<transport::Response, transport::Failure>;

struct RetryPolicy {
  int attempts = 5;
  std::chrono::milliseconds first_wait{200};
  std::function<std::uint8_t()> jitter;  // empty: the system's random source
};

bool is_retryable_status(std::uint16_t status);
std::uint8_t random_jitter_byte();

// Sends the request, repeating it while the outcome is retryable; gives the last outcome back unchanged. A
// request with a streamed body is sent once. No default policy: a coroutine's defaulted reference
// parameter is a temporary GCC 12 destroys twice, or one that dies before the task runs; callers name it.
async::Task<Outcome> with_retry(http::Request request, const RetryPolicy& policy);

}  // namespace norvane::transfer
