/*
 * Follows a server's job by polling. wait_for_job takes the job out of the completion answer and
 * judges its state before any pause, so a job that has already ended costs no request. While the
 * state is none of the three final ones it sleeps through poll_pause and asks the job's route
 * again. The cancel token is watched in that pause alone; a request under way runs to its own end.
 */
#include "api.h"
#include "transfer/race.h"
#include "transfer_file/transfer_file.h"

namespace norvane::transfer_file {

namespace {

const json::Value* job_of(const json::Value& answer) {
  return answer.find("job");
}

// Null for a missing object, a missing key and a value that isn't text alike, so lookups can be
// chained: an id of 5 counts as no id.
const std::string* text_at(const json::Value* v, std::string_view key) {
  if (!v) return nullptr;
  const auto* found = v->find(key);
  return found ? found->if_string() : nullptr;
}

}  // namespace

async::Task<bool> poll_pause(const CancelToken& token) {
  transfer::Tokens tokens{token};
  auto slept = co_await transfer::race(
      []() -> async::Task<bool> {
        co_await async::sleep_for(std::chrono::seconds(1));
        co_return true;
      }(),
      std::move(tokens));
  co_return slept.has_value();
}

async::Task<std::expected<json::Value, TransferError>> wait_for_job(const json::Value& completion,
                                                                    const http::ServerClient& server,
                                                                    const std::string& token, CancelToken cancel) {
  const auto* id = text_at(job_of(completion), "id");
  if (!id)
    co_return std::unexpected(
        TransferError::client(http::ClientError{http::ClientError::BadAnswer{"the server answered without a job"}}));
  // The id is one segment of the job's path: one holding "/", "?" or ".." would ask another route.
  auto job_path = api::path("/api/jobs/{}", {*id});
  if (!job_path)
    co_return std::unexpected(TransferError::client(http::ClientError{http::ClientError::BadAnswer{job_path.error()}}));
  // The id was found inside it, so job_of can't be null here.
  json::Value job = *job_of(completion);
  for (;;) {
    const auto* state = text_at(&job, "state");
    if (state && *state == "done") {
      const auto* result = job.find("result");
      co_return result ? *result : json::Value{};
    }
    if (state && *state == "failed") {
      const auto* found = job.find("error");
      // message and code point into this copy; the braces below are evaluated in order, so both
      // texts are copied before it is moved.
      json::Value error = found ? *found : json::Value{};
      const auto* message = text_at(&error, "error");
      const auto* code = text_at(&error, "code");
      co_return std::unexpected(TransferError::client(
          http::ClientError{http::ClientError::Server{422, message ? *message : "the server could not finish that",
                                                      code ? *code : "internal", std::nullopt, std::move(error)}}));
    }
    if (state && *state == "interrupted")
      co_return std::unexpected(
          TransferError::failed("the server stopped before it finished checking the upload; send it again"));
    if (!co_await poll_pause(cancel)) co_return std::unexpected(TransferError::cancelled());
    auto raw = co_await http::call_raw(server, "GET", *job_path, token, std::nullopt, http::kJsonTimeout);
    if (!raw) co_return std::unexpected(TransferError::client(std::move(raw.error())));
    auto answer = http::decode_answer<json::Value>(*raw);
    if (!answer) co_return std::unexpected(TransferError::client(std::move(answer.error())));
    const auto* next = job_of(*answer);
    // An answer without "job" leaves no state, which counts as still running.
    job = next ? *next : json::Value{};
  }
}

}  // namespace norvane::transfer_file
