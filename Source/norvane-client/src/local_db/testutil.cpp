/*
 * Opens, inspects and damages state databases on behalf of the tests. open_db goes through
 * StateDb, while the SQL helpers work on a plain connection, and corrupt_table combines them with
 * direct writes to the file. Helpers that return a value record a test failure and then hand back
 * an empty one, so the calling test keeps running.
 */
#include "local_db/testutil.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

namespace norvane::local_db::testing {

// Null after a failure: ASSERT_ macros need a function returning void, so the failure is only
// recorded here.
std::shared_ptr<StateDb> open_db(const fs::path& settings_dir) {
  auto db = StateDb::open(settings_dir, kWorkspaceId);
  if (!db) ADD_FAILURE() << "open failed: " << db.error().text();
  return db ? *db : nullptr;
}

sqlite::Connection raw_connection(const fs::path& db_path) {
  auto conn = sqlite::Connection::open(db_path.string(), sqlite::kOpenReadWrite | sqlite::kOpenCreate, 5000);
  if (!conn) ADD_FAILURE() << "raw open failed: " << conn.error().message;
  return conn ? std::move(*conn) : sqlite::Connection{};
}

void exec(sqlite::Connection& conn, std::string_view sql) {
  auto done = conn.exec(sql);
  if (!done) ADD_FAILURE() << sql << ": " << done.error().message;
}

std::string query(sqlite::Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) {
    ADD_FAILURE() << sql << ": " << stmt.error().message;
    return {};
  }
  auto row = stmt->step();
  if (!row) {
    ADD_FAILURE() << sql << ": " << row.error().message;
    return {};
  }
  if (!*row) return {};
  // text() refuses an integer, so numbers fall through to the next reader; whatever neither reader
  // accepts ends as "<NULL>".
  if (auto text = stmt->text(0)) return *text;
  if (auto number = stmt->integer(0)) return std::to_string(*number);
  return "<NULL>";
}

// A table name cannot be a bound parameter, so it is joined into the SQL. If the query fails,
// stoll throws on the empty string.
std::int64_t count_rows(sqlite::Connection& conn, std::string_view table) {
  return std::stoll(query(conn, "SELECT count(*) FROM " + std::string(table)));
}

void corrupt_table(const fs::path& db_path, std::string_view table) {
  std::vector<std::int64_t> pages;
  std::int64_t page_size = 0;
  {
    auto conn = raw_connection(db_path);
    // A newer copy of a page left in the WAL would be read instead of the garbage.
    exec(conn, "PRAGMA wal_checkpoint(TRUNCATE)");
    page_size = std::stoll(query(conn, "PRAGMA page_size"));
    // dbstat lists pages under the name of their own b-tree, so the table's indexes, which have
    // other names, stay intact.
    auto stmt = conn.prepare("SELECT pageno FROM dbstat WHERE name = ?1");
    ASSERT_TRUE(stmt) << stmt.error().message;
    ASSERT_TRUE(stmt->bind_all(table));
    while (true) {
      auto row = stmt->step();
      ASSERT_TRUE(row) << row.error().message;
      if (!*row) break;
      pages.push_back(*stmt->integer(0));
    }
  }
  ASSERT_FALSE(pages.empty()) << "no pages for " << table;
  // Opening for both reading and writing keeps the existing content; out alone would truncate the
  // file.
  std::fstream file(db_path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(file.good());
  const std::string garbage(static_cast<std::size_t>(page_size), '\xA5');
  for (auto page : pages) {
    // Pages are numbered from 1: with 4096-byte pages, page 3 starts at byte 8192.
    file.seekp((page - 1) * page_size);
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  file.flush();
  ASSERT_TRUE(file.good());
}

Changelist sample_changelist() {
  Changelist changelist;
  changelist.add = {"new/a.txt"};
  changelist.del = {"gone.bin"};
  changelist.record_move("x/old.bin", "y/new.bin", false);
  return changelist;
}

BaseMap sample_base(int rows) {
  BaseMap base;
  for (int i = 0; i < rows; ++i) {
    // Row 0 gets revision 1 and 64 times "a"; the letter runs to "f" and starts over at row 6, so
    // hashes stay hexadecimal but repeat.
    base.emplace("Content/file" + std::to_string(i) + ".uasset", BaseEntry{i + 1, std::string(64, 'a' + i % 6)});
  }
  return base;
}

}  // namespace norvane::local_db::testing

namespace norvane::local_db {
// GoogleTest finds PrintTo through the argument's namespace, so both overloads sit here and not in
// the testing namespace.
void PrintTo(const BaseEntry& entry, std::ostream* os) {
  *os << "{r" << entry.revision << " " << entry.hash << "}";
}
void PrintTo(const Changelist& changelist, std::ostream* os) {
  *os << write_changelist_json(changelist);
}
}  // namespace norvane::local_db
