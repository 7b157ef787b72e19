#include "local_db/local_db.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "local_db/files.h"
#include "local_db/halves.h"
#include "platform/lock.h"
#include "store/registry.h"

namespace norvane::local_db {

namespace {

constexpr std::string_view kPragmas = "PRAGMA synchronous = NORMAL; PRAGMA journal_size_limit = {};";

// Parses unsigned decimal digits with at most one leading "+".
std::optional<std::uint64_t> parse_format(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

// Refuses a marker that is not a number or names a newer format.
std::expected<void, StoreError> check_marker(std::string_view marker, const fs::path& db_path) {
  auto version = parse_format(marker);
  if (!version) return std::unexpected(StoreError::corrupt(store::kStateDbWhat, db_path, "its format isn't a number"));
  if (*version > kStateFormat) return std::unexpected(StoreError::newer(store::kStateDbWhat, db_path, *version));
  return {};
}

// Checks the format marker before anything is written to the file: a newer database stays as it is.
std::expected<void, StoreError> check_format_unchanged(sqlite::Connection& conn, const fs::path& db_path) {
  auto table = conn.query_text("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'kv'");
  if (!table) return std::unexpected(store_error(db_path, table.error()));
  if (!*table) return {};  // a new database
  auto format = conn.query_text("SELECT value FROM kv WHERE key = 'format'");
  if (!format) return std::unexpected(store_error(db_path, format.error()));
  if (*format) return check_marker(**format, db_path);
  return {};
}

// Checks the format marker, writing "1" when it is missing.
std::expected<void, StoreError> check_format(sqlite::Connection& conn, const fs::path& db_path) {
  for (int attempt = 0;; ++attempt) {
    auto format = conn.query_text("SELECT value FROM kv WHERE key = 'format'");
    if (!format) return std::unexpected(store_error(db_path, format.error()));
    if (*format) return check_marker(**format, db_path);
    auto insert = conn.prepare("INSERT INTO kv (key, value) VALUES ('format', ?1)");
    auto ran = insert ? insert->run_with(std::to_string(kStateFormat)) : std::unexpected(insert.error());
    if (ran) return {};
    // Another process opening the same new database wrote the marker first: check what it wrote.
    if (ran.error().primary() == SQLITE_CONSTRAINT && attempt == 0) continue;
    return std::unexpected(store_error(db_path, ran.error()));
  }
}

// Repeats a step that fails with SQLITE_BUSY where SQLite's busy handler does not wait (switching
// the journal mode while another connection opens the same new file), up to the busy time.
template <class Step>
auto retry_busy(Step&& step) -> decltype(step()) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    auto result = step();
    if (result || result.error().primary() != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) {
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool has_settled_column(sqlite::Connection& conn) {
  return conn.prepare("SELECT settled FROM hashes LIMIT 0").has_value();
}

// A table read once, in order, reads no page again: a few cached pages suffice (64 KiB). A cache of
// SQLite's usual 2 MB is fresh memory that the read takes a page at a time as it goes.
constexpr std::string_view kReadOnceCache = "PRAGMA cache_size = -64";

// The connection's page cache at kReadOnceCache while this lives, at the size it had before after.
class ReadOnceCache {
 public:
  explicit ReadOnceCache(sqlite::Connection& conn) : conn_(conn) {
    std::optional<std::int64_t> size;
    if (auto query = conn_.prepare("PRAGMA cache_size"))
      if (auto row = query->step(); row && *row)
        if (auto pages = query->integer(0)) size = *pages;
    if (size && conn_.exec(kReadOnceCache)) before_ = size;
  }
  ReadOnceCache(const ReadOnceCache&) = delete;
  ReadOnceCache& operator=(const ReadOnceCache&) = delete;
  ~ReadOnceCache() {
    if (before_) (void)conn_.exec(fmt::format("PRAGMA cache_size = {}", *before_));
  }

 private:
  sqlite::Connection& conn_;
  std::optional<std::int64_t> before_;
};

}  // namespace

bool is_wal_answer(std::string_view answer) {
  if (answer.size() != 3) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(answer[0]) == 'w' && lower(answer[1]) == 'a' && lower(answer[2]) == 'l';
}

StoreError network_drive_error(const fs::path& path, std::string_view detail) {
  return StoreError::io(path, fmt::format("the workspace state needs a folder on a local disk, not a network drive "
                                          "({}); set NORVANE_CONFIG_DIR to a local folder",
                                          detail));
}

StoreError store_error(const fs::path& path, const sqlite::Failure& failure) {
  switch (failure.primary()) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return StoreError::corrupt(store::kStateDbWhat, path, failure.message);
    case SQLITE_PROTOCOL:
      return network_drive_error(path, failure.message);
    default:
      break;
  }
  switch (failure.code) {
    case SQLITE_IOERR_SHMOPEN:
    case SQLITE_IOERR_SHMSIZE:
    case SQLITE_IOERR_SHMLOCK:
    case SQLITE_IOERR_SHMMAP:
      return network_drive_error(path, failure.message);
    default:
      return StoreError::io(path, failure.message);
  }
}

sqlite::Result<std::string> sqlite_file_name(const fs::path& path) {
  std::string name = path.native();
  if (name.find('\0') != std::string::npos || !sqlite::is_utf8(name)) {
    return std::unexpected(sqlite::Failure{SQLITE_CANTOPEN, "the path is not valid Unicode or holds a NUL character"});
  }
  // SQLite reads a name beginning "file:" as a URI whatever the open flags say (a build option);
  // "./" keeps it the plain relative path it is.
  if (name.starts_with("file:")) name.insert(0, "./");
  return name;
}

std::size_t rows_to_expect(sqlite::Connection& conn, std::string_view table) {
  auto rows = conn.query_text(fmt::format("SELECT CAST(coalesce(max(rowid), 0) AS TEXT) FROM {}", table));
  if (!rows || !*rows) return 0;
  std::uint64_t count = 0;
  auto [ptr, ec] = std::from_chars((*rows)->data(), (*rows)->data() + (*rows)->size(), count);
  if (ec != std::errc{} || ptr != (*rows)->data() + (*rows)->size()) return 0;
  return std::min<std::uint64_t>(count, 1u << 24);
}

sqlite::Result<sqlite::Connection> open_plain(const fs::path& path) {
  auto name = sqlite_file_name(path);
  if (!name) return std::unexpected(name.error());
  // SQLite makes a new file readable by others, and its journal files take the database's mode: a
  // missing one is made owner-only first (an empty file is an empty database).
  if (path != ":memory:") (void)platform::create_new_file(path, 0600);
  return sqlite::Connection::open(*name, sqlite::kOpenReadWrite | sqlite::kOpenCreate | sqlite::kOpenNoMutex,
                                  kBusyTimeoutMs);
}

std::expected<void, StoreError> prepare_connection(sqlite::Connection& conn, const fs::path& path) {
  auto fail = [&](const sqlite::Failure& failure) { return std::unexpected(store_error(path, failure)); };
  auto journal = retry_busy([&] { return conn.query_text("PRAGMA journal_mode = WAL"); });
  if (!journal) return fail(journal.error());
  const std::string mode = journal->value_or("");
  if (!is_wal_answer(mode)) {
    return std::unexpected(network_drive_error(path, fmt::format("the journal stayed in {} mode", mode)));
  }
  if (auto set = conn.exec(fmt::format(kPragmas, kJournalSizeLimit)); !set) return fail(set.error());
  if (auto schema = retry_busy([&] { return conn.exec(kSchema); }); !schema) return fail(schema.error());
  if (!has_settled_column(conn)) {
    auto added =
        retry_busy([&] { return conn.exec("ALTER TABLE hashes ADD COLUMN settled INTEGER NOT NULL DEFAULT 1"); });
    // Another process opening the same old database may have added it first ("duplicate column").
    if (!added && !has_settled_column(conn)) return fail(added.error());
  }
  return {};
}

std::expected<sqlite::Connection, StoreError> open_connection(const fs::path& path) {
  auto conn = open_plain(path);
  if (!conn) return std::unexpected(store_error(path, conn.error()));
  if (auto prepared = prepare_connection(*conn, path); !prepared) return std::unexpected(prepared.error());
  return std::move(*conn);
}

StateDb::StateDb(fs::path db_path, sqlite::Connection conn, platform::FileLock lock)
    : db_path_(std::move(db_path)), lock_(std::move(lock)), conn_(std::move(conn)) {}

StateDb::~StateDb() = default;

bool StateDb::removed() const {
  struct stat info {};
  return lock_.held() && ::fstat(lock_.fd(), &info) == 0 && info.st_nlink == 0;
}

std::optional<sqlite::Connection> StateDb::open_reader() const {
  auto name = sqlite_file_name(db_path_);
  if (!name) return std::nullopt;
  // The file exists and is prepared: this connection neither creates nor changes anything.
  auto conn = sqlite::Connection::open(*name, sqlite::kOpenReadWrite | sqlite::kOpenNoMutex, kBusyTimeoutMs);
  if (!conn) return std::nullopt;
  (void)conn->exec(kReadOnceCache);
  return std::move(*conn);
}

std::expected<std::shared_ptr<StateDb>, StoreError> StateDb::open(const fs::path& settings_dir,
                                                                  std::string_view workspace_id) {
  // The id comes from the workspace list as it stands: it must name one folder inside "workspaces",
  // never that folder itself, a folder above it or one elsewhere.
  const fs::path workspaces = settings_dir / store::kWorkspacesFolderName;
  if (!store::names_one_entry(workspace_id)) {
    return std::unexpected(StoreError::io(workspaces, fmt::format("the workspace id '{}' isn't the name of a folder",
                                                                  store::path_text(std::string(workspace_id)))));
  }
  const fs::path folder = workspaces / fs::path(std::string(workspace_id));
  if (auto ec = platform::create_private_folders(folder)) return std::unexpected(StoreError::io(folder, ec));
  const DbFiles files(folder / store::kStateDbFileName);
  // Held for the life of the connection, so that a rebuild elsewhere never swaps the files under it.
  auto lock = platform::FileLock::acquire(files.lock, platform::FileLock::Mode::Shared, true);
  if (!lock) return std::unexpected(StoreError::io(files.lock, lock.error()));
  if (auto adopted = adopt_rebuilt(files, *lock); !adopted) return std::unexpected(adopted.error());
  auto conn = open_plain(files.db);
  if (!conn) return std::unexpected(store_error(files.db, conn.error()));
  if (auto checked = check_format_unchanged(*conn, files.db); !checked) return std::unexpected(checked.error());
  if (auto prepared = prepare_connection(*conn, files.db); !prepared) return std::unexpected(prepared.error());
  if (auto checked = check_format(*conn, files.db); !checked) return std::unexpected(checked.error());
  return std::shared_ptr<StateDb>(new StateDb(files.db, std::move(*conn), std::move(*lock)));
}

std::expected<void, StoreError> StateDb::write_with_recovery(const std::function<sqlite::Result<void>()>& write) {
  auto first = write();
  if (first) return {};
  if (first.error().primary() != SQLITE_CORRUPT) return std::unexpected(store_error(db_path_, first.error()));
  if (auto rebuilt = rebuild(first.error()); !rebuilt) return std::unexpected(rebuilt.error());
  auto second = write();
  if (!second) return std::unexpected(store_error(db_path_, second.error()));
  return {};
}

// ---- base and changelist ----

namespace {

// The base's rows whose row id lies in [from, to] into `base`.
sqlite::Result<void> read_base_rows(sqlite::Connection& conn, std::int64_t from, std::int64_t to, BaseMap& base) {
  auto select = conn.prepare("SELECT path, revision, hash FROM base WHERE rowid >= ?1 AND rowid <= ?2");
  if (!select) return std::unexpected(select.error());
  if (auto bound = select->bind_all(from, to); !bound) return bound;
  // A row's id is taken from the process's set of ids once the next row is read: the memory its look
  // reads is asked for first, and the database's step covers the wait for it.
  BaseEntry* waiting = nullptr;
  std::string waiting_id;
  std::size_t waiting_hash = 0;
  auto give_waiting_id = [&] {
    if (waiting) waiting->hash = ContentId(waiting_id, waiting_hash);
    waiting = nullptr;
  };
  for (;;) {
    auto row = select->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto path = select->text_view(0);
    auto revision = select->integer(1);
    auto hash = select->text_view(2);
    if (!path) return std::unexpected(path.error());
    if (!revision) return std::unexpected(revision.error());
    if (!hash) return std::unexpected(hash.error());
    give_waiting_id();  // before the insert below, which may move the rows
    waiting_hash = ContentId::hash(*hash);
    ContentId::prefetch(waiting_hash);
    waiting_id.assign(*hash);
    // Rows come in the order they were written, which is mostly path order: they go to the end, the
    // few others beside the rows until the fold below.
    waiting = &base.insert_or_assign(*path, BaseEntry{*revision, ContentId()}).first->second;
  }
  give_waiting_id();
  base.compact(true);
  return {};
}

void append_base(BaseMap& base, BaseMap&& later) {
  base.append(std::move(later));
}

}  // namespace

sqlite::Result<std::pair<std::optional<std::string>, BaseMap>> StateDb::read_changelist_and_base(
    sqlite::Connection& conn, const OpenBeside& open_beside) {
  auto changelist = conn.query_text("SELECT value FROM kv WHERE key = 'changelist'");
  if (!changelist) return std::unexpected(changelist.error());
  const std::size_t rows = rows_to_expect(conn, "base");
  ContentId::reserve(rows);  // mostly the same ids in each of the three tables
  BaseMap base;
  // The base's text stays as long as the workspace is open: it grows block by block, so that its
  // last block is not a whole huge page mostly unused.
  auto read_part = [](sqlite::Connection& on, std::int64_t from, std::int64_t to, BaseMap& part, std::size_t room) {
    part.reserve(room);
    return read_base_rows(on, from, to, part);
  };
  auto read = read_in_halves(conn, rows, base, read_part, open_beside, append_base);
  if (!read) return std::unexpected(read.error());
  base.fit();
  return std::pair{std::move(*changelist), std::move(base)};
}

void StateDb::release_memory() {
  std::lock_guard conn_lock(conn_mutex_);
  (void)sqlite3_db_release_memory(conn_.handle());
}

std::expected<LoadedState, StoreError> StateDb::load_state() {
  std::lock_guard mirror_lock(mirror_mutex_);
  std::unique_lock conn_lock(conn_mutex_);
  auto read = [&] {
    const ReadOnceCache small_cache(conn_);
    return read_changelist_and_base(conn_, [this] { return open_reader(); });
  }();
  conn_lock.unlock();
  if (!read) return std::unexpected(store_error(db_path_, read.error()));
  auto& [text, base] = *read;
  LoadedState state{std::make_shared<const BaseMap>(std::move(base)), {}};
  if (text) {
    auto changelist = Changelist::from_json(*text);
    if (!changelist) return std::unexpected(StoreError::corrupt(store::kStateDbWhat, db_path_, changelist.error()));
    state.changelist = std::move(*changelist);
  }
  mirror_.changelist_json = std::move(text);
  mirror_.base = state.base;
  mirror_.loaded = true;
  return state;
}

std::expected<void, StoreError> StateDb::save_changelist(std::shared_ptr<const BaseMap> base,
                                                         const Changelist& changelist) {
  const std::string json = write_changelist_json(changelist);
  return write_with_recovery([&] { return write_base_and_changelist(base, json); });
}

std::expected<void, StoreError> StateDb::save_changelist(const BaseMap& base, const Changelist& changelist) {
  return save_changelist(std::make_shared<const BaseMap>(base), changelist);
}

sqlite::Result<void> StateDb::write_base_and_changelist(std::shared_ptr<const BaseMap> shared_base,
                                                        std::string_view changelist_json) {
  std::lock_guard mirror_lock(mirror_mutex_);
  const BaseMap& base = *shared_base;
  const BaseMap& stored = *mirror_.base;
  // The difference to what the database holds, walking both maps in path order.
  std::vector<std::pair<std::string_view, const BaseEntry*>> upserts;
  std::vector<std::string_view> deletes;
  auto old_it = stored.begin();
  auto new_it = base.begin();
  while (old_it != stored.end() || new_it != base.end()) {
    if (new_it == base.end() || (old_it != stored.end() && old_it->first < new_it->first)) {
      deletes.push_back(old_it->first);
      ++old_it;
    } else if (old_it == stored.end() || new_it->first < old_it->first) {
      upserts.emplace_back(new_it->first, &new_it->second);
      ++new_it;
    } else {
      if (old_it->second != new_it->second) upserts.emplace_back(new_it->first, &new_it->second);
      ++old_it;
      ++new_it;
    }
  }

  std::lock_guard conn_lock(conn_mutex_);
  if (auto full = conn_.exec("PRAGMA synchronous = FULL"); !full) return full;
  auto written = conn_.transaction([&]() -> sqlite::Result<void> {
    auto put = conn_.prepare(
        "INSERT INTO kv (key, value) VALUES ('changelist', ?1) ON CONFLICT (key) DO UPDATE SET value = excluded.value");
    if (!put) return std::unexpected(put.error());
    if (auto ran = put->run_with(changelist_json); !ran) return ran;
    if (!upserts.empty()) {
      auto upsert = conn_.cached(
          "INSERT INTO base (path, revision, hash) VALUES (?1, ?2, ?3) ON CONFLICT (path) DO UPDATE SET revision = "
          "excluded.revision, hash = excluded.hash");
      if (!upsert) return std::unexpected(upsert.error());
      for (const auto& [path, entry] : upserts) {
        auto ran = upsert->run_with(path, entry->revision, entry->hash);
        if (!ran) return ran;
      }
    }
    if (!deletes.empty()) {
      auto remove = conn_.cached("DELETE FROM base WHERE path = ?1");
      if (!remove) return std::unexpected(remove.error());
      for (auto path : deletes) {
        if (auto ran = remove->run_with(path); !ran) return ran;
      }
    }
    return {};
  });
  (void)conn_.exec("PRAGMA synchronous = NORMAL");
  if (!written) return written;

  // The database now holds exactly the new base.
  mirror_.base = std::move(shared_base);
  mirror_.changelist_json = std::string(changelist_json);
  mirror_.loaded = true;
  return {};
}

}  // namespace norvane::local_db
