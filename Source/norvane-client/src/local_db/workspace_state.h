// An open workspace: what every command and service task of one workspace shares, built from its
// state database, with the bookkeeping the refresh runs on base and changelist after each scan.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "async.h"
#include "local_db/local_db.h"
#include "scan/scan.h"
#include "store/client.h"
#include "store/registry.h"
#include "workspace/change_watch.h"
#include "workspace/types.h"

namespace norvane::transfer {
class ProgressSink;
}

namespace norvane::local_db {

using workspace::LocalState;
using workspace::PathPairs;

// A base version taken over from the server without a download: the local file already holds it.
struct BaseRecord {
  std::string path;
  std::string hash;
  std::int64_t revision = 0;
  bool operator==(const BaseRecord&) const = default;
};

struct RefreshOutcome {
  bool changed = false;  // base or changelist changed (saving is due)
  PathPairs pairs;       // move target -> the source of a move this refresh closed or carried on
};

class WorkspaceState {
 public:
  std::string id, root, origin, project_id, handle;
  std::string device_id;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<workspace::ServerSide> server_view;
  std::shared_ptr<StateDb> db;
  std::shared_ptr<scan::HashCache> hashes;
  // The folders listed while the opening read the tables, until the command that asked for them claims
  // them (exec::files::run); a refresh lets go of any left unclaimed.
  std::atomic<std::shared_ptr<scan::ListingsAhead>> listings_ahead;

  // The workspace state lock guards `local`.
  async::AsyncMutex local_lock;
  LocalState local;

  // Guards `ignore_slot`; held while a new ignore.txt is fetched and stored.
  async::AsyncMutex ignore_lock;
  workspace::IgnoreSlot ignore_slot;
  // Runs between the read of the local ignore.txt and the check of its id (tests change the file there).
  std::function<void()> after_local_ignore_read;

  std::shared_mutex latest_mutex;
  std::shared_ptr<const workspace::StatesSnapshot> latest;

  std::mutex touched_mutex;
  scan::PathSet touched_paths;

  std::mutex move_pairs_mutex;
  PathPairs move_pairs;

  // Set by the service's file watcher: lets a whole refresh of an unchanged folder skip its scan.
  workspace::ChangeWatch changes;
  // How many times a refresh has looked at the folder (whole or in part).
  std::atomic<std::uint64_t> folder_scans{0};
  // Set, with the state lock held, once the workspace has been given another root folder: this state
  // stands for the old one, and what waited for its lock must not go on with it (the new root's state
  // writes the same database behind another lock).
  std::atomic<bool> moved_away{false};

  // Where the transfers of this workspace report their files; none outside the service.
  void set_progress_sink(std::shared_ptr<transfer::ProgressSink> sink);
  std::shared_ptr<transfer::ProgressSink> progress_sink() const;

  // The latest snapshot, or none before the first refresh.
  std::shared_ptr<const workspace::StatesSnapshot> last_refresh();
  // The states of the given paths in a snapshot (the latest, taken once by the caller); none for an
  // up-to-date path or before the first refresh.
  static std::map<std::string, std::optional<workspace::FileState>, std::less<>> states_of(
      const workspace::StatesSnapshot* snapshot, const std::vector<std::string>& paths);
  PathPairs closed_moves();

  // For a process that ends once its command is done: the largest tables (the latest snapshot with its
  // scan and server list, the base and the cached content ids) are kept to the end of the process
  // instead of being freed row by row; everything else, the state database too, closes as usual.
  void keep_tables_until_exit();

  // Saves base and changelist in one transaction.
  std::expected<void, StoreError> save_changelist(const LocalState& local) const;

  // Paths equal to or beneath a member of `paths` whose entries differ between the two scans.
  static scan::PathSet affected_paths(const scan::LocalFiles& previous, const scan::LocalFiles& now,
                                      const scan::PathSet& paths);
  // Server files the local files already match while the base names another version.
  static std::vector<BaseRecord> diff_tracked(const ServerFiles& server, const BaseMap& base,
                                              const scan::LocalFiles& now, const scan::PathSet* affected);
  // Settles base and changelist against the comparison, the scan and the server.
  static RefreshOutcome refresh(LocalState& local, const workspace::CompareResult& comparison,
                                const scan::ScanResult& scan, const ignore::Rules* rules, const ServerFiles& server,
                                const std::vector<BaseRecord>& records);

 private:
  mutable std::mutex sink_mutex_;
  std::shared_ptr<transfer::ProgressSink> sink_;
};

using ServerSideFactory = std::function<std::shared_ptr<workspace::ServerSide>(std::shared_ptr<StateDb>)>;

// Opens the state database, reads base and changelist, the cached content ids, the stored ignore
// pair, and builds the server side. Only the database and the changelist can fail it. For a command
// whose first step is a whole refresh, and which writes nothing in the folder before it,
// `list_folders_ahead` lists the folders while the tables are read (`listings_ahead`, for the command to
// claim and hand to that refresh).
std::expected<std::shared_ptr<WorkspaceState>, StoreError> open_workspace(std::shared_ptr<store::Store> store,
                                                                          const store::WorkspaceEntry& entry,
                                                                          const ServerSideFactory& server_side,
                                                                          bool list_folders_ahead = false);
// How many threads beside the caller's an opening takes (see scan::KeptThreads::keep_free).
std::size_t threads_an_opening_takes(bool list_folders_ahead);

}  // namespace norvane::local_db
