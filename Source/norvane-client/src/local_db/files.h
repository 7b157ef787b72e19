// Inside the state database: its files beside each other, the schema, and plain opening.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <utility>
#include <vector>

#include "local_db/path_map.h"
#include "local_db/sqlite.h"
#include "platform/lock.h"
#include "store/store.h"

namespace norvane::local_db {

inline constexpr std::string_view kSchema =
    "\n"
    "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS base (path TEXT PRIMARY KEY, revision INTEGER NOT NULL, hash TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS hashes (path TEXT PRIMARY KEY, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, "
    "hash TEXT NOT NULL, settled INTEGER NOT NULL DEFAULT 1);\n"
    "CREATE TABLE IF NOT EXISTS server_files (path TEXT PRIMARY KEY, hash TEXT NOT NULL, size INTEGER NOT NULL, "
    "revision INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS locks (path TEXT PRIMARY KEY, holder TEXT NOT NULL, holder_display_name TEXT NOT "
    "NULL, device TEXT NOT NULL, device_name TEXT NOT NULL);\n";

// state.db and the files the journal and the rebuild keep beside it.
struct DbFiles {
  explicit DbFiles(const std::filesystem::path& db_path)
      : db(db_path),
        wal(sibling("-wal")),
        shm(sibling("-shm")),
        rebuilt(sibling(".rebuilt")),
        damaged(sibling(".damaged")),
        damaged_wal(sibling(".damaged-wal")),
        lock(sibling(".lock")),
        swap_lock(sibling(".swap-lock")) {}

  std::filesystem::path db, wal, shm, rebuilt, damaged, damaged_wal;
  // Every connection of a StateDb holds it shared; the swap of a rebuild holds it exclusively.
  std::filesystem::path lock;
  // Held exclusively by the one process that may try to swap: flock turns a shared lock into an
  // exclusive one by letting it go first, and another swapper must not get in meanwhile.
  std::filesystem::path swap_lock;

 private:
  std::filesystem::path sibling(std::string_view suffix) const {
    auto name = db.filename().native();
    return std::filesystem::path(db).replace_filename(name + std::string(suffix));
  }
};

// The name SQLite is given for a path: valid UTF-8 without NUL, never read as a URI.
sqlite::Result<std::string> sqlite_file_name(const std::filesystem::path& path);

// Room to load TABLE into at once: its largest row id, which bounds its row count (at most 1 << 24; 0
// when unknown). Rows with smaller ids than their count make it too small, never wrong.
std::size_t rows_to_expect(sqlite::Connection& conn, std::string_view table);

// Opens with read-write, create and no internal mutex, extended codes and the busy time-out.
sqlite::Result<sqlite::Connection> open_plain(const std::filesystem::path& path);

// When state.db is missing but a finished rebuild is there, it becomes state.db; a write-ahead log
// left without its database is set aside as the damaged one's. `lock` (held shared) is taken
// exclusively meanwhile.
std::expected<void, store::StoreError> adopt_rebuilt(const DbFiles& files, platform::FileLock& lock);

// The right to swap the database's files: the swap lock, then the connections' shared lock (`lock`)
// turned exclusive, given back shared at the end. Fails at once when another connection (of any
// process) has the database open, or another process is trying to swap it. Only a holder of the swap
// lock ever holds `lock` exclusively, so the moment in which flock's conversion has let the shared
// lock go gives no other process the swap.
class SwapLock {
 public:
  static std::expected<SwapLock, store::StoreError> take(platform::FileLock& lock, const std::filesystem::path& db);
  SwapLock(SwapLock&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)), gate_(std::move(other.gate_)) {}
  SwapLock& operator=(SwapLock&&) = delete;
  ~SwapLock();

 private:
  SwapLock(platform::FileLock* lock, platform::FileLock gate) : lock_(lock), gate_(std::move(gate)) {}
  platform::FileLock* lock_;
  platform::FileLock gate_;  // the swap lock
};

namespace testing {
// Called when a swap finds the database open elsewhere, before the shared lock is taken back; a test
// lets another process try its own swap then. An empty function (the default) removes it.
void set_swap_refused_observer(std::function<void()> observer);
}  // namespace testing

// The content ids of a table's rows, read in order and held as text until the base they mostly equal is
// there: a row whose id the base holds for the same path takes the base's, which needs no look-up in the
// process's set of ids, where the base's own thread looks up the same ids beside it.
struct PendingIds {
  KeyText text;
  std::vector<std::string_view, PagedAllocator<std::string_view>> ids;  // per row, in the order read
  void keep(std::string_view id) { ids.push_back(text.keep(id)); }
  // Takes `later`'s ids in after these, its text held as well.
  void append(PendingIds&& later) {
    text.hold(later.text);
    ids.insert(ids.end(), later.ids.begin(), later.ids.end());
    later = PendingIds();
  }
  void reserve(std::size_t rows) {
    ids.reserve(rows);
    text.expect(rows * kIdBytesAtLeast);
  }
  static constexpr std::size_t kIdBytesAtLeast = 64;  // a content id's text
};

}  // namespace norvane::local_db
