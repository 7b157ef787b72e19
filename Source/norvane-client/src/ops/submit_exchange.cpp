// The conversation of a submit with the server: open, changes in batches, check, commit, abandon.
#include <fmt/format.h>

#include "api.h"
#include "ops/submit.h"

namespace norvane::ops::submit {

namespace {

// The length of this list is also the number of retries: with three pauses, commit() sends at most
// four requests.
std::vector<std::chrono::milliseconds> commit_pauses{std::chrono::seconds(1), std::chrono::seconds(3),
                                                     std::chrono::seconds(10)};

// With these two kinds of error commit() can't tell whether the server acted, so it asks again.
// Every other kind is taken as the final answer.
bool retried(const http::ClientError& e) {
  return std::holds_alternative<http::ClientError::Transport>(e.v) ||
         std::holds_alternative<http::ClientError::BadAnswer>(e.v);
}

}  // namespace

void set_commit_pauses_for_testing(std::vector<std::chrono::milliseconds> pauses) {
  commit_pauses = std::move(pauses);
}

// On success the submit is still open on the server, and the caller has to commit or abandon it.
// With no entries it is opened and its id returned without a single batch.
async::Task<std::expected<std::string, http::ClientError>> send_submit(const transfer::ProjectSession& session,
                                                                       std::string description,
                                                                       std::vector<protocol::ChangeOp> entries) {
  auto opening = api::open_submit(session.server, transfer::current_token(session), session.project,
                                  protocol::DescriptionRequest{std::move(description)});
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::string id = std::move(opened->submit);
  // 25,000 entries with a batch size of 10,000 go out as 10,000, 10,000 and 5,000; std::min keeps
  // the last range within the vector.
  for (std::size_t start = 0; start < entries.size(); start += kBatchSize) {
    std::size_t end = std::min(entries.size(), start + kBatchSize);
    protocol::ChangesRequest batch;
    batch.changes.assign(std::make_move_iterator(entries.begin() + start),
                         std::make_move_iterator(entries.begin() + end));
    auto sent = co_await api::submit_changes(session.server, transfer::current_token(session), session.project, id,
                                             std::move(batch));
    if (!sent) {
      // The batch's error waits in sent, so a failure to abandon can't replace it.
      co_await abandon(session, id);
      co_return std::unexpected(std::move(sent.error()));
    }
  }
  co_return id;
}

// A failure is dropped, so a caller can't learn from this whether the submit is gone.
async::Task<void> abandon(const transfer::ProjectSession& session, std::string submit) {
  auto done = co_await api::abandon_submit(session.server, transfer::current_token(session), session.project,
                                           std::move(submit));
  (void)done;
}

async::Task<std::expected<protocol::DryRunResponse, http::ClientError>> check(const transfer::ProjectSession& session,
                                                                              std::string submit,
                                                                              std::chrono::milliseconds timeout) {
  co_return co_await api::check_submit(session.server, transfer::current_token(session), session.project,
                                       std::move(submit), timeout);
}

async::Task<CommitResult> commit(const transfer::ProjectSession& session, std::string submit) {
  CommitResult result{std::unexpected(http::ClientError{})};
  for (std::size_t attempt = 0;; ++attempt) {
    auto answer =
        co_await api::commit_submit(session.server, transfer::current_token(session), session.project, submit);
    if (answer) {
      result.revision = answer->revision;
      co_return result;
    }
    result.revision = std::unexpected(std::move(answer.error()));
    // The bound is tested before commit_pauses is indexed: attempts 0 to 2 may pause, attempt 3
    // returns. Once set, answer_lost stays set, so a refusal of a later attempt still tells the
    // caller that an earlier one may have gone through.
    if (!retried(result.revision.error()) || attempt >= commit_pauses.size()) co_return result;
    // The commit may have been made and only its answer lost.
    result.answer_lost = true;
    co_await async::sleep_for(commit_pauses[attempt]);
  }
}

}  // namespace norvane::ops::submit
