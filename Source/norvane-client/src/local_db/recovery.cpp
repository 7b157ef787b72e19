// Rebuilding a damaged state database from the mirror and the stored ignore text.
#include <sqlite3.h>
#include <sys/stat.h>

#include <mutex>

#include "local_db/files.h"
#include "local_db/local_db.h"

namespace norvane::local_db {

namespace {

// Steps 5 to 10 of the rebuild: a fresh file with the format, the changelist, the ignore value and
// the base rows. The connection closes on return.
sqlite::Result<void> build_rebuilt(const fs::path& path, const StateMirror& mirror,
                                   const std::optional<std::string>& ignore) {
  auto conn = open_plain(path);
  if (!conn) return std::unexpected(conn.error());
  if (auto schema = conn->exec(kSchema); !schema) return schema;
  return conn->transaction([&]() -> sqlite::Result<void> {
    auto put = conn->prepare("INSERT INTO kv (key, value) VALUES (?1, ?2)");
    if (!put) return std::unexpected(put.error());
    auto put_row = [&](std::string_view key, std::string_view value) { return put->run_with(key, value); };
    if (auto ran = put_row("format", std::to_string(kStateFormat)); !ran) return ran;
    if (mirror.changelist_json) {
      if (auto ran = put_row("changelist", *mirror.changelist_json); !ran) return ran;
    }
    if (ignore) {
      if (auto ran = put_row("ignore", *ignore); !ran) return ran;
    }
    auto base = conn->prepare("INSERT INTO base (path, revision, hash) VALUES (?1, ?2, ?3)");
    if (!base) return std::unexpected(base.error());
    for (const auto& [path, entry] : *mirror.base) {
      if (auto ran = base->run_with(path, entry.revision, entry.hash); !ran) {
        return ran;
      }
    }
    return {};
  });
}

bool is_present(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

namespace {

std::mutex observer_mutex;
std::function<void()> swap_refused_observer;

void swap_refused() {
  std::function<void()> observer;
  {
    std::lock_guard lock(observer_mutex);
    observer = swap_refused_observer;
  }
  if (observer) observer();
}

// Whether the lock file this object holds is still the one at its path. A link that hands the folder's
// id to another workspace removes the whole state folder, and the id's next workspace makes a new one
// with a lock of its own: a state opened before then must not set that workspace's files aside.
bool holds_lock_at_path(const platform::FileLock& lock, const fs::path& path) {
  struct stat held {};
  struct stat named {};
  if (!lock.held() || ::fstat(lock.fd(), &held) != 0 || held.st_nlink == 0) return false;
  if (::stat(path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

StoreError state_folder_removed(const fs::path& db) {
  return StoreError::io(db, "the workspace's state was removed while it was open, so its files can't be swapped");
}

StoreError open_elsewhere(const fs::path& db, std::error_code ec) {
  if (ec == std::errc::resource_unavailable_try_again)
    return StoreError::io(db, "another program has it open, so its files can't be swapped");
  return StoreError::io(db, ec);
}

}  // namespace

void testing::set_swap_refused_observer(std::function<void()> observer) {
  std::lock_guard lock(observer_mutex);
  swap_refused_observer = std::move(observer);
}

std::expected<SwapLock, StoreError> SwapLock::take(platform::FileLock& lock, const fs::path& db) {
  // Another process holding it is trying its own swap, so it has the database open too.
  auto gate = platform::FileLock::acquire(DbFiles(db).swap_lock, platform::FileLock::Mode::Exclusive, false);
  if (!gate) return std::unexpected(open_elsewhere(db, gate.error()));
  if (auto ec = lock.change(platform::FileLock::Mode::Exclusive, false)) {
    swap_refused();
    // The failed change let the shared lock go: it is taken again before the swap lock goes, and no
    // one can hold it exclusively meanwhile, so the wait is short.
    (void)lock.change(platform::FileLock::Mode::Shared, true);
    return std::unexpected(open_elsewhere(db, ec));
  }
  return SwapLock(&lock, std::move(*gate));
}

SwapLock::~SwapLock() {
  // Shared again before the swap lock goes (with gate_, after this body).
  if (lock_) (void)lock_->change(platform::FileLock::Mode::Shared, true);
}

std::expected<void, StoreError> adopt_rebuilt(const DbFiles& files, platform::FileLock& lock) {
  if (is_present(files.db) || !is_present(files.rebuilt)) return {};
  auto swap = SwapLock::take(lock, files.db);
  if (!swap) return std::unexpected(swap.error());
  if (is_present(files.db)) return {};  // another process adopted it meanwhile
  std::error_code ec;
  if (is_present(files.wal)) {
    fs::rename(files.wal, files.damaged_wal, ec);
    if (ec) return std::unexpected(StoreError::io(files.db, ec));
  }
  fs::remove(files.shm, ec);
  fs::rename(files.rebuilt, files.db, ec);
  if (ec) return std::unexpected(StoreError::io(files.db, ec));
  (void)platform::sync_folder(files.db.parent_path());
  return {};
}

void StateDb::restore_damaged(bool rebuilt_in_place, bool wal_moved) {
  const DbFiles files(db_path_);
  std::error_code ec;
  if (rebuilt_in_place) fs::rename(files.db, files.rebuilt, ec);
  if (!ec && wal_moved) fs::rename(files.damaged_wal, files.wal, ec);
  if (!ec && !is_present(files.db)) fs::rename(files.damaged, files.db, ec);
  (void)platform::sync_folder(db_path_.parent_path());
  // Whatever state.db now is becomes the live connection again; failing that, the in-memory one
  // stays and later statements fail until the workspace is opened again (which adopts a rebuilt
  // file that is left without its state.db). With no state.db there is nothing to reopen: opening
  // would make an empty one, which the next open would take over the rebuilt and damaged files.
  if (!is_present(files.db)) return;
  if (auto reopened = open_connection(db_path_)) conn_ = std::move(*reopened);
}

std::expected<void, StoreError> StateDb::rebuild(const sqlite::Failure& cause) {
  std::lock_guard mirror_lock(mirror_mutex_);
  std::lock_guard conn_lock(conn_mutex_);
  if (!mirror_.loaded) {
    auto read = read_changelist_and_base(conn_);
    if (!read) return std::unexpected(store_error(db_path_, cause));
    mirror_.changelist_json = std::move(read->first);
    mirror_.base = std::make_shared<const BaseMap>(std::move(read->second));
    mirror_.loaded = true;
  }
  std::optional<std::string> ignore;
  if (auto value = conn_.query_text("SELECT value FROM kv WHERE key = 'ignore'"); value) ignore = std::move(*value);

  const DbFiles files(db_path_);
  // No other connection may be left writing to the file that is set aside.
  auto swap = SwapLock::take(lock_, db_path_);
  if (!swap) return std::unexpected(swap.error());
  if (!holds_lock_at_path(lock_, files.lock)) return std::unexpected(state_folder_removed(db_path_));
  std::error_code ec;
  fs::remove(files.rebuilt, ec);
  if (auto built = build_rebuilt(files.rebuilt, mirror_, ignore); !built) {
    return std::unexpected(store_error(files.rebuilt, built.error()));
  }

  // Building may take a while: the folder is looked at again before anything in it is set aside.
  if (!holds_lock_at_path(lock_, files.lock)) {
    fs::remove(files.rebuilt, ec);
    return std::unexpected(state_folder_removed(db_path_));
  }
  auto memory = open_plain(":memory:");
  if (!memory) return std::unexpected(store_error(db_path_, memory.error()));
  conn_ = std::move(*memory);  // no connection of this process has state.db open now

  fs::rename(files.db, files.damaged, ec);
  if (ec) {
    restore_damaged(false, false);
    return std::unexpected(StoreError::io(db_path_, ec));
  }
  bool wal_moved = false;
  fs::rename(files.wal, files.damaged_wal, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    restore_damaged(false, false);
    return std::unexpected(StoreError::io(db_path_, ec));
  }
  wal_moved = !ec;
  // Without a log of its own the damaged file must not keep an earlier rebuild's, which belonged to
  // the damaged file it just replaced: opening it would read that database's pages as its own.
  if (!wal_moved) fs::remove(files.damaged_wal, ec);
  fs::remove(files.shm, ec);
  fs::rename(files.rebuilt, files.db, ec);
  if (ec) {
    restore_damaged(false, wal_moved);
    return std::unexpected(StoreError::io(db_path_, ec));
  }
  // The renames are made durable before the rebuilt file is written to.
  (void)platform::sync_folder(db_path_.parent_path());
  auto reopened = open_connection(db_path_);
  if (!reopened) {
    restore_damaged(true, wal_moved);
    return std::unexpected(reopened.error());
  }
  conn_ = std::move(*reopened);
  full_server_rewrite_.store(true);
  return {};
}

}  // namespace norvane::local_db
