// The workspace state database: one SQLite file per workspace holding base versions, the pending
// changelist, cached content ids, the stored ignore text and the server view, rebuilt from what the
// client still knows when a write finds it corrupt.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "local_db/changelist.h"
#include "local_db/content_id.h"
#include "local_db/halves.h"
#include "local_db/hash_table.h"
#include "local_db/path_map.h"
#include "local_db/sqlite.h"
#include "platform/lock.h"
#include "store/store.h"

namespace norvane::local_db {

namespace fs = std::filesystem;
using store::StoreError;

// The version of a tracked file that the workspace holds.
struct BaseEntry {
  std::int64_t revision = 0;
  ContentId hash;
  bool operator==(const BaseEntry&) const = default;
};
using BaseMap = PathMap<BaseEntry>;

// What the database is known to hold of the changelist and the base.
// Its base is the workspace's own map, shared and never changed in place: a save hands over the new one.
struct StateMirror {
  std::optional<std::string> changelist_json;
  std::shared_ptr<const BaseMap> base = std::make_shared<const BaseMap>();
  bool loaded = false;
};

struct LoadedState {
  std::shared_ptr<const BaseMap> base;  // the mirror's
  Changelist changelist;
};

using HashUpserts = std::vector<std::pair<std::string, CachedHash>>;

// The ignore text last taken from ignore.txt, with the content id of that version.
struct StoredIgnore {
  std::string id;
  std::string text;
  bool operator==(const StoredIgnore&) const = default;
};

struct ServerFile {
  ContentId hash;
  std::int64_t size = 0;
  std::int64_t revision = 0;
  bool operator==(const ServerFile&) const = default;
};
using ServerFiles = PathMap<ServerFile>;

struct ServerLock {
  std::string holder;
  std::string holder_display_name;
  std::string device;
  std::string device_name;
  bool operator==(const ServerLock&) const = default;
};
using ServerLocks = std::map<std::string, ServerLock, std::less<>>;

// The server's file list and locks as last seen, with the change-feed markers. Reading returns
// it; the write-back of the server-state cache hands the cache's current values in this form.
struct ServerView {
  std::optional<std::string> epoch;
  std::shared_ptr<const ServerFiles> files = std::make_shared<const ServerFiles>();
  ServerLocks locks;
  std::int64_t cursor = 0;
  bool locks_stale = false;
};
using DirtyPaths = std::set<std::string, std::less<>>;

inline constexpr int kBusyTimeoutMs = 5000;
inline constexpr std::int64_t kJournalSizeLimit = 67108864;
inline constexpr std::uint64_t kStateFormat = 1;

// Opens and prepares one connection: WAL journal, synchronous NORMAL, the WAL size limit, the
// schema and its migration. Outside text never makes SQLite read the path as a URI.
std::expected<sqlite::Connection, StoreError> open_connection(const fs::path& path);
// The preparing steps on an open connection.
std::expected<void, StoreError> prepare_connection(sqlite::Connection& conn, const fs::path& path);

// The one mapping of database failures to StoreError.
StoreError store_error(const fs::path& path, const sqlite::Failure& failure);

// StoreError::Io asking for a folder on a local disk.
StoreError network_drive_error(const fs::path& path, std::string_view detail);

// Accepts exactly "wal" in any letter case.
bool is_wal_answer(std::string_view answer);

// One workspace's state database, shared by its holders; the connection closes with the last one.
class StateDb {
 public:
  // Creates workspaces/<id> in the settings folder, opens state.db in it and checks its format.
  static std::expected<std::shared_ptr<StateDb>, StoreError> open(const fs::path& settings_dir,
                                                                  std::string_view workspace_id);

  StateDb(const StateDb&) = delete;
  StateDb& operator=(const StateDb&) = delete;
  ~StateDb();

  const fs::path& db_path() const { return db_path_; }
  // A connection of its own to the same file, for reading a table beside the others (the journal lets
  // readers run side by side); none when it cannot be opened.
  std::optional<sqlite::Connection> open_reader() const;
  bool full_server_rewrite() const { return full_server_rewrite_.load(); }
  // Whether the workspace's folder of state was removed under this object (its lock file, which a
  // rebuild never replaces, has no name any more): what it writes then reaches no file that opens again.
  bool removed() const;
  // Lets the connection's page cache go (after a whole refresh has read and written what it needed).
  void release_memory();

  // Base and changelist, read at workspace open; fills the mirror.
  std::expected<LoadedState, StoreError> load_state();
  // The stored changelist text and the base rows, through a connection whose lock the caller holds.
  // Given a way to open a second connection to the same file, a large base's later half is read on it,
  // beside (see read_in_halves).
  static sqlite::Result<std::pair<std::optional<std::string>, BaseMap>> read_changelist_and_base(
      sqlite::Connection& conn, const OpenBeside& open_beside = {});

  // Writes the whole base (as the difference to the mirror) and the changelist, durably.
  std::expected<void, StoreError> save_changelist(std::shared_ptr<const BaseMap> base, const Changelist& changelist);
  std::expected<void, StoreError> save_changelist(const BaseMap& base, const Changelist& changelist);
  sqlite::Result<void> write_base_and_changelist(std::shared_ptr<const BaseMap> base, std::string_view changelist_json);

  // Builds a fresh state.db from the mirror and the stored ignore text and swaps it in.
  std::expected<void, StoreError> rebuild(const sqlite::Failure& cause);

  // Cached content ids, read on a connection of their own when one opens; loading never fails (a
  // table that cannot be queried is made again, empty).
  HashTable load_hashes();
  // The same rows through a connection of their own only, changing nothing; none when that fails.
  std::optional<HashTable> read_hashes_aside();
  std::expected<void, StoreError> save_hashes(const HashUpserts& upserts, const std::vector<std::string>& removals);

  // Stored ignore text; loading never fails.
  std::optional<StoredIgnore> load_ignore();
  std::expected<void, StoreError> save_ignore(std::string_view id, std::string_view text);

  // The stored server view, or none when it is missing or cannot be read; read on a connection of its
  // own when one opens.
  std::optional<ServerView> load_server_view();
  // Runs in load_server_view once the markers are read, before the rows (tests commit a write there).
  std::function<void()> after_view_markers_read;
  // Writes the view for the dirty paths, or in full when there are none or a rebuild asked for it.
  std::expected<void, StoreError> apply_server_state(const ServerView& state, const DirtyPaths* dirty);
  sqlite::Result<void> write_server_state(const ServerView& state, const DirtyPaths* dirty);

 private:
  StateDb(fs::path db_path, sqlite::Connection conn, platform::FileLock lock);

  // Runs the write; on SQLITE_CORRUPT rebuilds once and repeats it once.
  std::expected<void, StoreError> write_with_recovery(const std::function<sqlite::Result<void>()>& write);

  sqlite::Result<void> write_hashes(const HashUpserts& upserts, const std::vector<std::string>& removals);
  sqlite::Result<void> write_ignore(const std::string& value);
  // After a failed swap: the damaged file goes back to state.db and becomes the live one again.
  void restore_damaged(bool rebuilt_in_place, bool wal_moved);

  fs::path db_path_;
  // Shared on state.db.lock for the life of the object; a rebuild takes it exclusively for its swap.
  // Declared before the connection, so that it is released only after the connection is closed.
  platform::FileLock lock_;
  std::mutex conn_mutex_;
  sqlite::Connection conn_;
  // The mirror's base, once a base being read beside is there (never changed in place: the loads
  // read it without holding the mirror).
  std::shared_ptr<const BaseMap> mirrored_base() {
    std::lock_guard mirror_lock(mirror_mutex_);
    return mirror_.base;
  }
  std::mutex mirror_mutex_;
  StateMirror mirror_;
  std::atomic<bool> full_server_rewrite_{false};
};

// Binds path, hash, size and revision to the prepared upsert (exactly four parameters) and runs it.
sqlite::Result<void> write_server_file_row(sqlite::Statement& upsert, std::string_view path, const ServerFile& file);

}  // namespace norvane::local_db
