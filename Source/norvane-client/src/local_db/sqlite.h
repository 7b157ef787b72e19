// A small owner of SQLite connections and statements over its C interface. Failures carry the
// extended result code and SQLite's message; every statement takes its values through bindings.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace norvane::sqlite {

// A failed SQLite call, or a value that cannot be read as asked.
struct Failure {
  int code = 1;         // extended result code (SQLITE_ERROR when nothing better is known)
  std::string message;  // SQLite's message for the failing call, or our own for a read failure

  int primary() const { return code & 0xff; }
};

template <class T>
using Result = std::expected<T, Failure>;

// Result codes the callers tell apart (values fixed by SQLite).
inline constexpr int kCorrupt = 11;
inline constexpr int kNotADb = 26;
inline constexpr int kProtocol = 15;
inline constexpr int kBusy = 5;
inline constexpr int kMismatch = 20;
inline constexpr int kRange = 25;
inline constexpr int kCantOpen = 14;

// Open flags.
inline constexpr int kOpenReadWrite = 0x00000002;
inline constexpr int kOpenCreate = 0x00000004;
inline constexpr int kOpenNoMutex = 0x00008000;

namespace detail {
struct Shared;  // the connection handle and its statement cache, kept at a stable address
}

// One prepared statement. A statement taken from a connection's cache goes back to it, reset and
// with its bindings cleared, when this object ends. It must not outlive its connection.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  int parameter_count() const;
  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, std::int64_t value);

  // Binds the values to ?1, ?2, ... in order; the statement must have exactly that many parameters.
  template <class... Values>
  Result<void> bind_all(const Values&... values) {
    if (auto checked = expect_parameters(sizeof...(Values)); !checked) return checked;
    int index = 0;
    Result<void> result;
    ((result = result ? bind(++index, values) : result), ...);
    return result;
  }

  // Binds the values, runs the statement to its end and resets it.
  template <class... Values>
  Result<void> run_with(const Values&... values) {
    if (auto bound = bind_all(values...); !bound) return bound;
    return run();
  }

  // One step: true when it produced a row, false when the statement is done.
  Result<bool> step();
  // Steps until done, then resets, keeping the bindings.
  Result<void> run();
  // Resets so that the statement can run again (bindings kept).
  void reset();

  // Strict readers of the current row: a NULL, a value of another storage class or text that is
  // not valid UTF-8 is a failure.
  Result<std::string> text(int column) const;
  // The same check, the text viewed where SQLite holds it: valid until the next step or reset.
  Result<std::string_view> text_view(int column) const;
  Result<std::int64_t> integer(int column) const;

  Result<void> expect_parameters(int count) const;

 private:
  friend class Connection;
  Statement(detail::Shared* shared, sqlite3_stmt* stmt, std::string cache_key);
  void release();

  detail::Shared* shared_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::string cache_key_;  // empty: not cached, finalized at the end
};

// One connection, closed when this object ends. Moving keeps statements valid.
class Connection {
 public:
  static constexpr std::size_t kCacheCapacity = 16;

  Connection();
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Opens the file name as SQLite takes it, with extended result codes and the busy time-out set.
  static Result<Connection> open(const std::string& filename, int flags, int busy_timeout_ms);

  bool is_open() const { return shared_ != nullptr; }
  // Runs a batch of statements that take no parameters.
  Result<void> exec(std::string_view batch);
  // Prepares one statement (not cached).
  Result<Statement> prepare(std::string_view sql);
  // A statement from the cache of up to 16, prepared on first use.
  Result<Statement> cached(std::string_view sql);
  // Runs a query and reads the first column of its first row as text; none when there is no row.
  Result<std::optional<std::string>> query_text(std::string_view sql);
  bool in_transaction() const;

  // "BEGIN DEFERRED", the body, "COMMIT". When a step fails while still inside the transaction it
  // rolls back (ignoring the rollback's own failure) and reports the first failure.
  template <class Body>
  Result<void> transaction(Body&& body) {
    auto result = exec("BEGIN DEFERRED");
    if (result) result = std::forward<Body>(body)();
    if (result) result = exec("COMMIT");
    if (!result && in_transaction()) (void)exec("ROLLBACK");
    return result;
  }

  sqlite3* handle() const;

 private:
  Failure last_failure(int code) const;
  std::unique_ptr<detail::Shared> shared_;
};

// True when the text is valid UTF-8.
bool is_utf8(std::string_view text);

}  // namespace norvane::sqlite
