// A large table read in two halves of its row ids side by side, the later on a connection of its own and
// a kept thread (scan::KeptJob): a workspace's opening waits for its largest tables, and one connection
// reads one row at a time. The halves are joined in row-id order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

#include "local_db/sqlite.h"
#include "scan/kept_threads.h"

namespace norvane::local_db {

// A table of more rows than this is read in halves, when it can be.
inline constexpr std::size_t kHalvesFrom = 8192;
inline constexpr std::int64_t kFirstRowId = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int64_t kLastRowId = std::numeric_limits<std::int64_t>::max();

// SQLite's count of the commits that other connections made to the file, as this connection sees it;
// none when it cannot be read.
inline std::optional<std::int64_t> commits_seen(sqlite::Connection& conn) {
  auto query = conn.prepare("PRAGMA data_version");
  if (!query) return std::nullopt;
  auto row = query->step();
  if (!row || !*row) return std::nullopt;
  auto version = query->integer(0);
  if (!version) return std::nullopt;
  return *version;
}

// Reads the rows of a table whose largest row id is `rows` (see rows_to_expect) into `out` through
// `read(conn, from, to, part, room)`, which reads the rows with ids in [from, to] into `part`, making
// room for `room` rows. With more than kHalvesFrom rows and `open_beside`, a second connection it opens
// on another thread reads the later half into a part of its own, which `join(out, later)` then
// puts after the first. A later half that could not be read there (no thread, no connection, a failure
// or an exception) is read again on `conn`. Each half is read in a snapshot of its own: when another
// connection committed while they were read, the halves may come from two versions of the table, and
// the whole table is read again in one statement on `conn`. Gives `read`'s result: the first failure.
using OpenBeside = std::function<std::optional<sqlite::Connection>()>;
template <class Part, class Read, class Join>
auto read_in_halves(sqlite::Connection& conn, std::size_t rows, Part& out, Read&& read, const OpenBeside& open_beside,
                    Join&& join) -> decltype(read(conn, kFirstRowId, kLastRowId, out, rows)) {
  using Result = decltype(read(conn, kFirstRowId, kLastRowId, out, rows));
  if (rows <= kHalvesFrom || !open_beside) return read(conn, kFirstRowId, kLastRowId, out, rows);
  const auto before = commits_seen(conn);
  const auto half = static_cast<std::int64_t>(rows / 2);  // the first half's last row id
  const std::size_t later_room = rows - rows / 2;
  Part later;
  std::optional<Result> later_read;  // none: read it here (also when no thread could take it)
  // Waited for on the way out too, should the read here throw.
  scan::KeptJob reading_later([&] {
    try {
      if (auto beside = open_beside()) later_read = read(*beside, half + 1, kLastRowId, later, later_room);
    } catch (const std::exception&) {  // read again below
    }
  });
  auto first = read(conn, kFirstRowId, half, out, rows);  // room for both: the join does not grow it
  reading_later.wait();
  if (!first) return first;
  if (!later_read || !*later_read) {
    later = Part();
    later_read = read(conn, half + 1, kLastRowId, later, later_room);
    if (!*later_read) return std::move(*later_read);
  }
  if (const auto after = commits_seen(conn); !before || !after || *before != *after) {
    // Both halves go before the whole is read: they are not held beside it.
    out = Part();
    later = Part();
    return read(conn, kFirstRowId, kLastRowId, out, rows);
  }
  join(out, std::move(later));
  return first;
}

}  // namespace norvane::local_db
