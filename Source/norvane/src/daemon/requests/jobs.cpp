// The `job` request: follows a server job through the API pass-through until it is no longer running,
// riding out the server's own failures for a while.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <chrono>

#include "async.h"
#include "daemon/api/api.h"
#include "daemon/requests/requests.h"
#include "daemon/server/lookups.h"
#include "daemon/server/state.h"
#include "engine.h"
#include "transfer_file/transfer_file.h"

namespace norvane::daemon::requests {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
constexpr auto kFailingLimit = std::chrono::seconds(600);
constexpr std::string_view kStopping =
    "the Norvane daemon is stopping; the job carries on on the server, so ask again once the daemon is back";

bool is_job_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool has_code(const RequestFailure& failure, std::string_view code) {
  const auto* found = failure.extra.find("code");
  return found != nullptr && found->if_string() != nullptr && *found->if_string() == code;
}

// The status of an answer the request takes as the server's word: a whole number below 500.
std::optional<std::uint64_t> usable_status(const json::Value& answer) {
  const auto* status = answer.find("status");
  if (status == nullptr || status->if_u64() == nullptr || *status->if_u64() >= 500) return std::nullopt;
  return *status->if_u64();
}

json::Value member_or_null(const json::Value* object, std::string_view key) {
  const auto* found = object != nullptr ? object->find(key) : nullptr;
  return found != nullptr ? *found : json::Value(nullptr);
}

// The reply to an answer the request accepts; none while the job is still running.
std::optional<Outcome> verdict(const json::Value& answer) {
  const auto* body = answer.find("body");
  const auto* status = answer.find("status");
  if (status != nullptr && status->if_u64() != nullptr && *status->if_u64() == 200) {
    json::Value job = member_or_null(body, "job");
    const auto* state = job.find("state");
    if (state != nullptr && state->if_string() != nullptr && *state->if_string() == "running") return std::nullopt;
    return json::Value(json::Value::Object{{"job", std::move(job)}});
  }
  const json::Value error = member_or_null(body, "error");
  std::string text = error.if_string() != nullptr ? *error.if_string() : "the server couldn't say how the job went";
  return std::unexpected(RequestFailure{std::move(text), json::Value::Object{{"code", member_or_null(body, "code")}}});
}

}  // namespace

async::Task<Outcome> job(StatePtr state, messages::op::Job request) {
  auto target = server::resolve_server(*state, request.server);
  if (!is_job_id(request.job)) co_return std::unexpected(RequestFailure{"that isn't a job id"});
  auto store = state->engine->store();
  const std::string path = "/api/jobs/" + request.job;
  // Read from the runtime's clock, as the pauses between looks are.
  std::optional<std::chrono::steady_clock::time_point> failing_since;
  for (;;) {
    api::Call call{"GET", path};
    // A look still on its way when the service stops is given up: it only reads the job, and the
    // server may hold it up to its time-out.
    auto polling = api::call(*store, target.origin, target.handle, std::move(call));
    auto raced = co_await (async::caught(std::move(polling)) || state->stop.wait());
    if (raced.index() == 1) co_return std::unexpected(RequestFailure{std::string(kStopping)});
    auto [answer, thrown] = std::move(std::get<0>(raced));
    if (thrown) std::rethrow_exception(thrown);
    auto polled = std::move(*answer);
    bool accepted = false;
    if (!polled) {
      accepted = has_code(polled.error(), "not-signed-in");
    } else if (usable_status(*polled)) {
      accepted = true;
      failing_since.reset();
    }
    if (!accepted) {
      const auto now = async::clock().now();
      if (!failing_since) failing_since = now;
      accepted = now - *failing_since >= kFailingLimit;
    }
    if (accepted) {
      if (!polled) co_return std::unexpected(std::move(polled.error()));
      if (auto reply = verdict(*polled)) co_return std::move(*reply);
    }
    auto pausing = transfer_file::poll_pause(state->stop);
    if (!co_await std::move(pausing)) co_return std::unexpected(RequestFailure{std::string(kStopping)});
  }
}

}  // namespace norvane::daemon::requests
