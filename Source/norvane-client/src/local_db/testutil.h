// Helpers for the state database tests: temporary settings folders, a second connection to look
// inside a database, and deliberate damage.
#pragma once

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "local_db/local_db.h"
#include "local_db/sqlite.h"
#include "store/testutil.h"

namespace norvane::local_db::testing {

namespace fs = std::filesystem;

inline constexpr std::string_view kWorkspaceId = "0123456789abcdef";

// A settings folder for one test, removed again at the end.
class TempDir : public store::testing::TempFolder {
 public:
  fs::path db_path() const { return path() / "workspaces" / std::string(kWorkspaceId) / "state.db"; }
};

// Opens the workspace's state database or fails the test.
std::shared_ptr<StateDb> open_db(const fs::path& settings_dir);

// A plain second connection to a database file (no WAL switch, no schema).
sqlite::Connection raw_connection(const fs::path& db_path);
// Runs SQL on the connection or fails the test.
void exec(sqlite::Connection& conn, std::string_view sql);
// The first column of the first row as text ("" when there is no row), or "<NULL>"; fails the test on error.
std::string query(sqlite::Connection& conn, std::string_view sql);
std::int64_t count_rows(sqlite::Connection& conn, std::string_view table);

// Checkpoints the file (so every page is in state.db itself) and overwrites the pages of the
// table's b-tree with garbage, so that the next statement touching the table meets SQLITE_CORRUPT.
void corrupt_table(const fs::path& db_path, std::string_view table);

// A minimal changelist and base to check carried-over state against.
Changelist sample_changelist();
BaseMap sample_base(int rows = 3);

}  // namespace norvane::local_db::testing

namespace norvane::local_db {
// Readable test failures.
void PrintTo(const BaseEntry& entry, std::ostream* os);
void PrintTo(const Changelist& changelist, std::ostream* os);
}  // namespace norvane::local_db
