/*
 * Wraps SQLite's C handles in objects that own them and report failures as values. A connection
 * owns one heap-held Shared with the database handle and the idle cached statements; each
 * statement keeps a raw pointer to it, which stays good when the connection is moved. A cached
 * statement leaves the cache while in use and goes back when it is released, so it must end before
 * its connection does. Text read from a column is checked for type and UTF-8 before a caller sees
 * it.
 */
#include "local_db/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace norvane::sqlite {

// Codes and flags pass between callers and SQLite unconverted, so the header's constants must
// equal the library's.
static_assert(kCorrupt == SQLITE_CORRUPT && kNotADb == SQLITE_NOTADB && kProtocol == SQLITE_PROTOCOL);
static_assert(kBusy == SQLITE_BUSY && kMismatch == SQLITE_MISMATCH && kRange == SQLITE_RANGE);
static_assert(kCantOpen == SQLITE_CANTOPEN);
static_assert(kOpenReadWrite == SQLITE_OPEN_READWRITE && kOpenCreate == SQLITE_OPEN_CREATE &&
              kOpenNoMutex == SQLITE_OPEN_NOMUTEX);

namespace detail {

struct Shared {
  sqlite3* db = nullptr;
  // Idle cached statements, least recently used first.
  std::vector<std::pair<std::string, sqlite3_stmt*>> cache;

  ~Shared() {
    // Finalized before the close: sqlite3_close_v2 keeps a connection alive for as long as a
    // statement on it remains.
    for (auto& entry : cache) sqlite3_finalize(entry.second);
    cache.clear();
    if (db != nullptr) sqlite3_close_v2(db);
  }

  void give_back(std::string key, sqlite3_stmt* stmt) {
    // The reset ends any read a half-stepped statement still holds open; clearing the bindings
    // frees their copied text and leaves NULLs for the next user.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    // When full, the front entry goes, the one given back longest ago. The same key may be here
    // twice if two statements of one text were out together.
    if (cache.size() >= Connection::kCacheCapacity) {
      sqlite3_finalize(cache.front().second);
      cache.erase(cache.begin());
    }
    cache.emplace_back(std::move(key), stmt);
  }
};

}  // namespace detail

namespace {

// The connection's message describes its latest call, so this must run before anything else is
// called on `db`.
Failure failure_of(sqlite3* db, int code) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return Failure{code, message != nullptr ? message : sqlite3_errstr(code)};
}

// Whether no byte has its top bit set, eight at a time: paths and content ids nearly always are ASCII.
bool all_ascii(std::string_view text) {
  std::uint64_t seen = 0;
  std::size_t i = 0;
  for (; i + sizeof seen <= text.size(); i += sizeof seen) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, sizeof word);
    seen |= word;
  }
  // The tail's bytes land in the lowest byte of `seen`, whose top bit the mask covers too.
  for (; i < text.size(); ++i) seen |= static_cast<unsigned char>(text[i]);
  return (seen & 0x8080808080808080ULL) == 0;
}

}  // namespace

bool is_utf8(std::string_view text) {
  if (all_ascii(text)) return true;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    // Eight bytes at a time while they are all ASCII (paths and content ids nearly always are).
    std::uint64_t word = 0;
    if (i + sizeof word <= n) {
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += sizeof word;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      // The lead byte's payload bits start the code point and each following byte adds six: C3 A9
      // gives 3, then 3 << 6 | 0x29 = 0xE9.
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid, and the loop below may then read `len`
    // bytes freely.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Each code point has one valid length: C0 80 decodes to 0, below 0x80, and is refused. Leads
    // F5 to F7 pass the mask above but end here, as F5 80 80 80 gives 0x140000. Surrogates are
    // refused as well.
    const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// ---- Statement ----

Statement::Statement(detail::Shared* shared, sqlite3_stmt* stmt, std::string cache_key)
    : shared_(shared), stmt_(stmt), cache_key_(std::move(cache_key)) {}

// The source is left with a null statement, so its destructor releases nothing.
Statement::Statement(Statement&& other) noexcept
    : shared_(std::exchange(other.shared_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_key_(std::move(other.cache_key_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this check a self-move would release the very statement it is meant to keep.
  if (this != &other) {
    release();
    shared_ = std::exchange(other.shared_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_key_ = std::move(other.cache_key_);
  }
  return *this;
}

Statement::~Statement() {
  release();
}

void Statement::release() {
  if (stmt_ == nullptr) return;
  // An empty key marks a statement from prepare(), which is finalized; one from cached() carries
  // its SQL text and returns to the cache.
  if (!cache_key_.empty() && shared_ != nullptr) {
    shared_->give_back(std::move(cache_key_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  shared_ = nullptr;
}

int Statement::parameter_count() const {
  return sqlite3_bind_parameter_count(stmt_);
}

// A parameter left unbound would silently read as NULL, so a wrong count is made a failure. SQLite
// reports the highest parameter number: ?1 used twice counts once.
Result<void> Statement::expect_parameters(int count) const {
  const int have = parameter_count();
  if (have == count) return {};
  return std::unexpected(Failure{
      SQLITE_RANGE, "the statement takes " + std::to_string(have) + " parameters, not " + std::to_string(count)});
}

Result<void> Statement::bind(int index, std::string_view text) {
  // SQLite binds NULL for a null pointer; an empty view may carry one and is still text.
  const char* data = text.data() != nullptr ? text.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the text before returning, so the caller's view may end
  // right after. Indexes start at 1.
  const int rc = sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(failure_of(sqlite3_db_handle(stmt_), rc));
  return {};
}

Result<void> Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(failure_of(sqlite3_db_handle(stmt_), rc));
  return {};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Taken before the reset, which is another call on the same connection. The reset lets the
  // statement be run again after a failure.
  auto failure = failure_of(sqlite3_db_handle(stmt_), rc);
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(failure));
}

// Steps past any rows without reading them, then resets so the statement can be bound and run
// again; its bindings stay.
Result<void> Statement::run() {
  for (;;) {
    auto stepped = step();
    if (!stepped) return std::unexpected(std::move(stepped.error()));
    if (!*stepped) break;
  }
  sqlite3_reset(stmt_);
  return {};
}

void Statement::reset() {
  sqlite3_reset(stmt_);
}

Result<std::string> Statement::text(int column) const {
  auto view = text_view(column);
  if (!view) return std::unexpected(std::move(view.error()));
  // The copy outlives the next step, unlike the view.
  return std::string(*view);
}

// The readers take the column's value once and ask it its class and contents: each sqlite3_column_*
// call does the statement's bookkeeping again, a fifth of a large table's scan when made per field.
// The value is only read here, on the statement's own thread.
Result<std::string_view> Statement::text_view(int column) const {
  sqlite3_value* value = sqlite3_column_value(stmt_, column);
  // Asked before the text is fetched, since fetching would convert a number to text. NULL is a
  // mismatch too.
  if (sqlite3_value_type(value) != SQLITE_TEXT) {
    return std::unexpected(Failure{SQLITE_MISMATCH, "column " + std::to_string(column) + " does not hold text"});
  }
  // The text is fetched before its byte count, so that the count is that of the UTF-8 form. The
  // view points into SQLite's memory and ends with the next step, reset or release.
  const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(value));
  const std::string_view text = data != nullptr
                                    ? std::string_view(data, static_cast<std::size_t>(sqlite3_value_bytes(value)))
                                    : std::string_view();
  // SQLite stores text without checking its encoding.
  if (!is_utf8(text)) {
    return std::unexpected(Failure{SQLITE_MISMATCH, "column " + std::to_string(column) + " holds invalid UTF-8"});
  }
  return text;
}

Result<std::int64_t> Statement::integer(int column) const {
  sqlite3_value* value = sqlite3_column_value(stmt_, column);
  // Nothing is converted: a real, a NULL or the text "12" is a mismatch.
  if (sqlite3_value_type(value) != SQLITE_INTEGER) {
    return std::unexpected(Failure{SQLITE_MISMATCH, "column " + std::to_string(column) + " does not hold an integer"});
  }
  return static_cast<std::int64_t>(sqlite3_value_int64(value));
}

// ---- Connection ----

Connection::Connection() = default;
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

sqlite3* Connection::handle() const {
  // Null for a connection default-constructed or moved from.
  return shared_ ? shared_->db : nullptr;
}

Failure Connection::last_failure(int code) const {
  return failure_of(handle(), code);
}

Result<Connection> Connection::open(const std::string& filename, int flags, int busy_timeout_ms) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(filename.c_str(), &db, flags, nullptr);
  auto shared = std::make_unique<detail::Shared>();
  shared->db = db;  // closed by Shared even when the open failed
  // The message is copied out of `db` before `shared` closes it on return.
  if (rc != SQLITE_OK) return std::unexpected(failure_of(db, rc));
  // Later failures carry extended codes, with the primary code in the low byte: 517 (busy
  // snapshot) & 0xFF is 5, SQLITE_BUSY.
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, busy_timeout_ms);
  Connection conn;
  conn.shared_ = std::move(shared);
  return conn;
}

Result<void> Connection::exec(std::string_view batch) {
  // sqlite3_exec needs a terminated string, which a view may not be. It stops at the first
  // statement that fails; outside a transaction, those before it stay done.
  const std::string text(batch);
  const int rc = sqlite3_exec(handle(), text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(last_failure(sqlite3_extended_errcode(handle())));
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so `sql` needs no terminator. Just the first statement of the text is
  // compiled.
  const int rc = sqlite3_prepare_v2(handle(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(last_failure(rc));
  }
  // Blank text or a lone comment compiles without error to no statement.
  if (stmt == nullptr) return std::unexpected(Failure{SQLITE_MISUSE, "the statement text is empty"});
  return Statement(shared_.get(), stmt, {});
}

Result<Statement> Connection::cached(std::string_view sql) {
  auto& cache = shared_->cache;
  auto found = std::find_if(cache.begin(), cache.end(), [&](const auto& entry) { return entry.first == sql; });
  if (found != cache.end()) {
    sqlite3_stmt* stmt = found->second;
    // Taken out while in use, so the same text asked for meanwhile gets a statement of its own,
    // and this one can't be evicted.
    cache.erase(found);
    return Statement(shared_.get(), stmt, std::string(sql));
  }
  auto prepared = prepare(sql);
  if (!prepared) return prepared;
  // Taken from `prepared`, whose destructor would otherwise finalize it, and wrapped again with
  // the key that sends it to the cache.
  sqlite3_stmt* stmt = std::exchange(prepared->stmt_, nullptr);
  return Statement(shared_.get(), stmt, std::string(sql));
}

// Reads the first column of the first row: none when there is no row, a failure when the value is
// NULL or not text.
Result<std::optional<std::string>> Connection::query_text(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::string>{};
  auto value = stmt->text(0);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::string>{std::move(*value)};
}

bool Connection::in_transaction() const {
  // Asks SQLite itself, so a rollback it made on its own after an error is seen here.
  return handle() != nullptr && sqlite3_get_autocommit(handle()) == 0;
}

}  // namespace norvane::sqlite
