// The workspace-file commands: the frame every one of them goes through, the bodies that live beside
// it (status, locks, log, print) and the JSON answers they give.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "exec/exec.h"
#include "ops/add.h"
#include "ops/checkout.h"
#include "ops/delete.h"
#include "ops/moves.h"
#include "ops/pull.h"
#include "ops/revert.h"
#include "ops/rollback.h"
#include "ops/submit.h"
#include "records.h"
#include "scan/listings_ahead.h"
#include "store/registry.h"
#include "transfer/session.h"
#include "workspace/compare.h"
#include "workspace/types.h"

namespace norvane::local_db {
class WorkspaceState;
}
namespace norvane::transfer {
struct TransferError;
}

namespace norvane::exec::files {

using Paths = std::vector<std::string>;

// ---- answers ----

// {detail, path, status} of one path that is not up to date.
json::Value status_entry_json(std::string_view path, const workspace::FileState& state);
// The rows of the server's log reply (its `revisions` member).
json::Value serialize_revision(const json::Value& reply);
// One history row.
json::Value serialize_change(const protocol::HistoryEntry& entry);
// The locks on the named paths (all when none is named), in the server's order.
json::Value serialize_lock_rows(const std::vector<protocol::LockView>& locks, const Paths& named);

// An operation's outcome record as its answer object.
json::Value answer_value(const ops::checkout::CheckoutResult& result);
json::Value answer_value(const ops::revert::RevertResult& result);
json::Value answer_value(const ops::pull::PullResult& result);
json::Value answer_value(const ops::rollback::RollbackResult& result);
json::Value answer_value(const ops::add::AddResult& result);
json::Value answer_value(const ops::delete_::FileCounts& result);
json::Value answer_value(const ops::moves::MoveResult& result);
json::Value answer_value(const ops::moves::MovePair& result);
json::Value answer_value(const ops::submit::SubmitResult& result);
// No outcome (nothing to act on) answers []. Declared after every record's overload, which it calls.
template <class R>
json::Value answer_value(const std::optional<R>& outcome) {
  return outcome ? answer_value(*outcome) : json::Value(json::Value::Array{});
}

// The path is a named one or lies beneath one; the project top ("") holds every path.
bool under_named(std::string_view path, const Paths& named);

// A workspace failure as the command's error.
ExecError error_from_workspace(const workspace::WorkspaceError& error);

// ---- what the bodies are given ----

struct Frame {
  const CommandContext& ctx;
  store::WorkspaceEntry entry;
  std::shared_ptr<local_db::WorkspaceState> ws;
  // The folders the command's own opening listed ahead (a status's), for its first refresh.
  std::shared_ptr<scan::ListingsAhead> listed = nullptr;
};

// Fails when a named path is unknown to the project, the server and the disk; passes at once with
// --json or no named paths. Unless the caller has just brought the server's list up to date
// (`server_current`), a path it doesn't hold has the list brought up to date once before it is refused.
async::Task<std::expected<void, ExecError>> check_named_paths(const Frame& frame, const Paths& paths,
                                                              bool server_current = false);

async::Task<Answer> status(const Frame& frame, Paths paths);
async::Task<Answer> locks(const Frame& frame, Paths paths);
async::Task<Answer> log(const Frame& frame, Paths paths, std::optional<std::uint64_t> limit);
async::Task<Answer> print(const Frame& frame, std::string path, const cli::Print& command);

// A failed fetch of `print`: the server no longer having the content, or the fetch's own text.
ExecError print_fetch_error(const transfer::TransferError& error, std::string_view path);

}  // namespace norvane::exec::files
