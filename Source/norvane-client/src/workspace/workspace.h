// The open workspace's refresh and the small operations around it: the workspace state lock, the
// ignore rules in force, touched paths, and the read-only plan applied after each refresh.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "async.h"
#include "local_db/workspace_state.h"
#include "platform/files.h"
#include "workspace/compare.h"
#include "workspace/types.h"

namespace norvane::workspace {

using local_db::WorkspaceState;

// Brings the workspace's picture up to date, in whole (no `paths`) or for the paths the caller
// knows changed, and publishes it. The caller holds the workspace state lock over `local`. Folders
// `listed` ahead by the caller's own opening serve the walk of the workspace's first whole scan, while
// the folder isn't watched and nothing was touched since.
async::Task<std::expected<std::shared_ptr<const StatesSnapshot>, WorkspaceError>> refresh_states(
    WorkspaceState& ws, LocalState& local, std::optional<PathSet> paths, scan::ListingsAhead* listed = nullptr);

// The holder of the workspace state lock reaches the LocalState through it.
class StateGuard {
 public:
  StateGuard(async::AsyncMutex::Guard guard, LocalState& local) : guard_(std::move(guard)), local_(&local) {}
  LocalState& operator*() const { return *local_; }
  LocalState* operator->() const { return local_; }

 private:
  async::AsyncMutex::Guard guard_;
  LocalState* local_;
};
async::Task<StateGuard> lock_state(WorkspaceState& ws);

// What a holder of the lock of a state that has moved away answers instead of going on with it.
inline constexpr std::string_view kMovedAwayText =
    "This workspace was moved to another folder while the command waited for it; run the command again in its new "
    "folder.";

async::Task<std::shared_ptr<const ignore::Rules>> current_ignore_rules(WorkspaceState& ws);

// Paths the client itself wrote or removed, rescanned by the next refresh.
void note_touched_paths(WorkspaceState& ws, const std::vector<std::string>& paths);

inline constexpr std::uint64_t kIgnoreLimit = 4194304;

// ---- read-only plan ----

struct ReadOnlyPlan {
  std::vector<std::string> make_writable;
  std::vector<std::string> make_read_only;
  std::vector<std::string> unchecked_edits;
  bool operator==(const ReadOnlyPlan&) const = default;
};

ReadOnlyPlan read_only_plan(const FileStates& states, const LocalFiles& files, const BaseMap& base,
                            bool allow_unchecked_edits);

// Takes out of the plan's write-bit changes the files whose saved base names a revision the server
// view hasn't reached yet (an operation saved it before the view heard of it): a view older than the
// local state would undo what that operation set. They are settled once the view has caught up.
void drop_changes_ahead_of_view(ReadOnlyPlan& plan, const ServerFiles& server_files, const BaseMap& base);

// Sets the read-only state of the file `relative` beneath `root`, through the opened file (no link
// is followed), retried while another program holds it.
std::error_code retry_file_op(int root, const std::string& relative, bool read_only,
                              const platform::InUseRetry& retry = {});

struct FileFailure {
  std::string path;
  std::string error;
  bool operator==(const FileFailure&) const = default;
};
std::vector<FileFailure> apply_read_only_plan(const std::string& root, const std::vector<std::string>& writable,
                                              const std::vector<std::string>& read_only);

}  // namespace norvane::workspace
