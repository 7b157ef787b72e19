// The file operations' shared layer: their error, the sentences that explain a refused or conflicting
// path, the quoting of a path for a suggested command, the named-path tests, the file-system steps
// they share (each beneath the workspace root, following no link, retried while a file is in use),
// and bringing server versions into the workspace.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "async.h"
#include "http.h"
#include "local_db/workspace_state.h"
#include "ops/explain.h"
#include "platform/files.h"
#include "records.h"
#include "session.h"
#include "store/store.h"
#include "transfer/error.h"
#include "transfer/files.h"
#include "transfer/session.h"
#include "workspace/types.h"
#include "workspace/workspace.h"

namespace norvane::ops {

using local_db::WorkspaceState;
using workspace::FileState;
using workspace::StatesSnapshot;

// The failure of a file operation. Kinds in order: Session, Client, Store, Transfer, Io (a disk step's
// own sentence), Message (the operation's own sentence), NeedsForce (goes ahead only with -f).
struct OpError {
  struct Io {
    std::string text;
  };
  struct Message {
    std::string text;
  };
  struct NeedsForce {
    std::string text;
  };
  std::variant<session::SessionError, http::ClientError, store::StoreError, transfer::TransferError, Io, Message,
               NeedsForce>
      v;

  std::string text() const;
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }

  static OpError message(std::string text) { return {Message{std::move(text)}}; }
  static OpError needs_force(std::string text) { return {NeedsForce{std::move(text)}}; }
  static OpError io(std::string text) { return {Io{std::move(text)}}; }
  // The refresh's and the server side's failures keep their kind.
  static OpError from(workspace::WorkspaceError error);
};

template <class T>
using OpResult = std::expected<T, OpError>;

// ---- sentences ----

// "checked out by {}" / "checked out by you on {}" for a lock state; none for any other.
std::optional<std::string> describe_lock(const FileState* state);
// ---- the snapshot ----

// Whether the file on disk at `path` holds work the server and its base don't have.
bool has_local_edits(const StatesSnapshot& snapshot, std::string_view path);
// The file state of a path in the snapshot, or none when it is up to date.
const FileState* state_of(const StatesSnapshot& snapshot, std::string_view path);
// The content id on disk, as the snapshot's scan saw it (none: no file, or not hashed yet).
std::optional<std::string> local_hash(const StatesSnapshot& snapshot, std::string_view path);
bool has_local_file(const StatesSnapshot& snapshot, std::string_view path);
// What the snapshot's scan saw at `path`, for a download that must not replace a file the user saves
// over, or makes there, while it runs.
transfer::SeenTarget seen_on_disk(const StatesSnapshot& snapshot, std::string_view path);
// Whether a file or a link stands at `path` beneath the open root other than the file the snapshot's scan saw
// there (saved over, or made where the scan saw none).
bool saved_since_seen(int root, const StatesSnapshot& snapshot, std::string_view path);

// ---- disk steps beneath the workspace root ----

// The full path of a project path beneath the root, or none when the path breaks the project path
// rules or the Windows name rules (it must not be written here).
std::optional<std::filesystem::path> check_workspace_path(const std::filesystem::path& root, std::string_view path);

// Deletes the file `path` beneath the open root. Gone already (or a folder on its way) counts as done;
// a read-only file has the attribute cleared (retried while in use) and is deleted again.
std::error_code remove_file_retrying(int root, std::string_view path, const platform::InUseRetry& retry = {});
// Removes `folder` beneath the open root and then its parents while they are empty; never the root.
void remove_empty_folders(int root, std::string_view folder);
// Sets the read-only state of each existing file beneath the root (retried while in use); answers the
// paths where that failed. Blocking.
std::vector<std::string> set_read_only_each(const std::string& root, const std::vector<std::string>& paths,
                                            bool read_only);

// Each folder above a project path, the nearest last ("a/b/c" gives "a", "a/b").
template <typename F>
void each_folder_above(std::string_view path, F&& visit) {
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
    visit(path.substr(0, slash));
}

// The files the server deleted that stand where a download goes, when a file becomes a folder or a
// folder a file: a removable file where a download of `to_pull` needs a folder, and the removable files
// of a folder where a download needs a file when nothing else the scan saw is in that folder. In path
// order.
std::vector<std::string> deletes_in_the_way(const StatesSnapshot& snap, const std::vector<std::string>& to_pull,
                                            const std::set<std::string, std::less<>>& removable);
// The tracked files `server_files` no longer has that hold nothing of their own here: unchanged since
// their base (as the snapshot's scan saw them) and in no pending add, delete or move.
std::set<std::string, std::less<>> unchanged_server_deletes(const StatesSnapshot& snap,
                                                            const local_db::ServerFiles& server_files);
// The files deleted beneath the open root and those that couldn't be, with the reason.
struct Removal {
  std::vector<std::string> gone;
  std::map<std::string, std::string, std::less<>> failed;  // path -> reason
};
// Deletes each file beneath the open root (following no link, retried while in use) and the folders it
// leaves empty; a path that breaks the path rules is passed over. Blocking.
void remove_deleted_files(int root, const std::filesystem::path& root_path, const std::vector<std::string>& paths,
                          Removal& out);
// The same for the workspace, on the blocking pool, the paths noted as touched first; a root that can't
// be opened fails each path.
async::Task<Removal> remove_deleted_files(WorkspaceState& ws, const std::vector<std::string>& paths);
// The same for those of the files still as the snapshot's scan saw them: one the user saved over since
// holds work of its own now and stays, neither gone nor failed.
async::Task<Removal> remove_files_as_seen(WorkspaceState& ws, const StatesSnapshot& snapshot,
                                          const std::vector<std::string>& paths);

// ---- the workspace's server, session and bookkeeping ----

// Brings the workspace's server view up to date.
async::Task<OpResult<void>> server_tree(WorkspaceState& ws);
// With the state lock held: the server view brought up to date, then the workspace refreshed whole.
async::Task<OpResult<std::shared_ptr<const StatesSnapshot>>> current_states(WorkspaceState& ws,
                                                                            workspace::StateGuard& guard);
// The workspace state lock, held until the operation ends, and the workspace brought up to date under it.
struct LockedStates {
  workspace::StateGuard guard;
  std::shared_ptr<const StatesSnapshot> snapshot;
};
// Takes the workspace state lock, then brings the server view and the workspace up to date (current_states).
async::Task<OpResult<LockedStates>> lock_current_states(WorkspaceState& ws);
// The signed-in session of the workspace's server, account and project, renewing its token on a 401.
async::Task<OpResult<transfer::ProjectSession>> server_session(WorkspaceState& ws);
// The client setting that lets files not checked out stay writable.
bool allow_unchecked_edits(const WorkspaceState& ws);
// Saves base and changelist in one transaction and, once saved, makes them the workspace's.
async::Task<OpResult<void>> save_state(WorkspaceState& ws, workspace::StateGuard& guard, workspace::LocalState next);
// Still under the state lock, once an operation has saved: the paths it changed are looked at again and
// the states published, so whoever reads the latest snapshot once it has answered (a tree, a plug-in's
// states) sees what it did. A failure leaves the touched paths for the next refresh.
async::Task<void> publish_states(WorkspaceState& ws, workspace::StateGuard& guard, std::vector<std::string> changed);
// Notes the written files as touched and caches their content ids on a blocking worker; the caller holds
// the text the files view.
async::Task<void> record_file_hashes(WorkspaceState& ws, std::vector<scan::KnownHash> files);

// ---- bringing server versions into the workspace ----

struct FetchItem {
  std::string server_path;   // the key of the server's file list and of the outcome
  std::string project_path;  // where it is written
  // What the caller saw at the project path (from its scan): a file found otherwise when the download
  // is put in place is kept and the item fails. Unset: whatever is there is replaced.
  std::optional<transfer::SeenTarget> seen = std::nullopt;
};

struct Fetched {
  std::string hash;
  std::int64_t revision = 0;
  std::optional<platform::EntryInfo> placed;  // its size and time as it was put in place, its mode set
};

struct FetchOutcome {
  std::map<std::string, Fetched, std::less<>> fetched;
  std::map<std::string, std::string, std::less<>> failed;  // server path -> reason
};

// Writes the server's version of each item beneath the root and sets its read-only state (writable or
// not); never fails as a whole.
async::Task<FetchOutcome> fetch_into_workspace(std::filesystem::path root, std::vector<FetchItem> items,
                                               const transfer::ProjectSession& session,
                                               const local_db::ServerFiles& server_files, bool writable);

// ---- submit's explanations (the submit itself lives beside it) ----
namespace submit {

// The sentence shown after a path the server's check refused. `handle` and `device_id` are the
// workspace's account and device: a check-out the snapshot shows as the user's own is never named as
// the one that held the file.
std::string explain_refusal(const protocol::Refused& refused, const StatesSnapshot& snapshot,
                            std::string_view handle = {}, std::string_view device_id = {});

}  // namespace submit

}  // namespace norvane::ops
