// Submit: turns the workspace's pending changes into a new revision on the server. The planning
// (what to send, what stands in the way and why), the exchange with the server (open, send the
// changes in batches, check, commit, abandon) and the operation that runs them.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "async.h"
#include "http.h"
#include "local_db/change_plan.h"
#include "ops/ops.h"
#include "records.h"
#include "transfer/session.h"
#include "workspace/types.h"

namespace norvane::ops::submit {

inline constexpr std::size_t kMaxDescription = 4096;
inline constexpr std::size_t kBatchSize = 10000;
inline constexpr int kAttempts = 3;
inline constexpr std::string_view kOutdatedReason = "someone submitted a newer version after you got yours";
inline constexpr std::string_view kNoBaseReason =
    "your copy didn't come from the server, so it may be older than the server's version";

struct Conflict {
  std::string path;
  std::string reason;
  bool naming = false;
  bool operator==(const Conflict&) const = default;
};

// Path -> the reason it can't be submitted; a path enters once, and its first reason stays.
class ConflictTable {
 public:
  // False when the path was there already (nothing changes then).
  bool add(std::string_view path, std::string reason, bool naming = false);
  bool contains(std::string_view path) const { return reasons_.contains(path); }
  bool empty() const { return reasons_.empty(); }
  // In path order.
  std::vector<Conflict> entries() const;
  const std::map<std::string, std::string, std::less<>>& reasons() const { return reasons_; }

 private:
  std::map<std::string, std::string, std::less<>> reasons_;
  std::set<std::string, std::less<>> naming_;
};

// A change's path (a rename's new path) and, for a rename, its source.
struct ChangePaths {
  std::string_view path;
  std::optional<std::string_view> from;
};
ChangePaths change_paths(const protocol::ChangeOp& change);

// What a submit works out from the refreshed states before it sends anything.
struct Prepared {
  local_db::ChangePlan plan;
  std::vector<std::string> outdated_with_edits;
  std::vector<std::string> release;  // unchanged check-outs to release after the commit
  std::vector<std::string> planned;  // every planned change's path, then the unbased edits
  ConflictTable conflicts;
  std::vector<protocol::ChangeOp> to_send;

  bool nothing_planned() const { return plan.changes.empty() && plan.unbased_edits.empty(); }
};

Prepared prepare(const workspace::StatesSnapshot& snapshot, const std::vector<std::string>& paths,
                 const std::vector<std::string>& release_paths);

// With nothing planned: the message that says why, or none when there is nothing to say.
std::optional<std::string> nothing_to_submit(const Prepared& prepared, const workspace::StatesSnapshot& snapshot,
                                             const std::vector<std::string>& paths);

// The change a refusal of the check is for, where two changes name its path; `taken`: the changes
// earlier refusals of the same check went to.
std::optional<std::size_t> match_refusal(const std::vector<protocol::ChangeOp>& changes,
                                         const protocol::Refused& refused, const std::set<std::size_t>& taken);
// Enters the server's refusals into the table and drops the refused changes from those to send.
// `handle` and `device_id`: the workspace's account and device, for the refusals' sentences.
void take_refusals(ConflictTable& conflicts, std::vector<protocol::ChangeOp>& to_send,
                   const std::vector<protocol::Refused>& refused, const workspace::StatesSnapshot& snapshot,
                   std::string_view handle = {}, std::string_view device_id = {});

// The message when the attempts ended without a commit.
std::string no_commit_message(const ConflictTable& conflicts, const std::optional<std::string>& last_commit_message);

// ---- the exchange with the server ----

// Opens a submit and sends the entries in batches; after a failure past the open the submit is
// abandoned already.
async::Task<std::expected<std::string, http::ClientError>> send_submit(const transfer::ProjectSession& session,
                                                                       std::string description,
                                                                       std::vector<protocol::ChangeOp> entries);
// Deletes an open submit; whatever comes back is dropped.
async::Task<void> abandon(const transfer::ProjectSession& session, std::string submit);
async::Task<std::expected<protocol::DryRunResponse, http::ClientError>> check(const transfer::ProjectSession& session,
                                                                              std::string submit,
                                                                              std::chrono::milliseconds timeout);

struct CommitResult {
  std::expected<std::uint64_t, http::ClientError> revision;
  // An earlier try may have committed: its answer was lost on the way.
  bool answer_lost = false;
};
// Commits, trying again after 1, 3 and 10 s when the server can't be reached or its answer can't be
// read.
async::Task<CommitResult> commit(const transfer::ProjectSession& session, std::string submit);

// The pauses before the second, third and fourth try of a commit.
void set_commit_pauses_for_testing(std::vector<std::chrono::milliseconds> pauses);

// ---- the operation ----

struct SubmitResult {
  std::uint64_t revision = 0;
  std::vector<std::string> submitted;  // a path listed in conflicts as well was not submitted
  std::vector<std::string> submitted_folders;
  std::vector<Conflict> conflicts;
  std::vector<std::string> read_only_failed;
};

// Submits the pending changes within `paths` (empty: all of them). No result: nothing to submit and
// nothing to explain.
async::Task<OpResult<std::optional<SubmitResult>>> submit(WorkspaceState& ws, std::vector<std::string> paths,
                                                          std::vector<std::string> release_paths,
                                                          std::string description);

}  // namespace norvane::ops::submit
