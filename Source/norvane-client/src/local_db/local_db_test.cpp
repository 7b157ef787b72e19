#include "local_db/local_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "local_db/testutil.h"

namespace norvane::local_db {
namespace {

using namespace testing;

// ---- opening ----

TEST(Open, NewWorkspaceGetsItsFolderTheFiveTablesAndFormatOne) {
  TempDir dir;
  auto db = open_db(dir.path());
  ASSERT_TRUE(db);
  EXPECT_EQ(db->db_path(), dir.db_path());
  auto conn = raw_connection(dir.db_path());
  EXPECT_EQ(query(conn,
                  "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'table' "
                  "ORDER BY name)"),
            "base,hashes,kv,locks,server_files");
  EXPECT_EQ(query(conn, "SELECT count(*) FROM sqlite_master WHERE type IN ('index', 'trigger') AND sql IS NOT NULL"),
            "0");
  EXPECT_EQ(query(conn, "SELECT value FROM kv WHERE key = 'format'"), "1");
  EXPECT_EQ(query(conn, "PRAGMA journal_mode"), "wal");
}

TEST(Open, FormatMarkers) {
  struct Case {
    const char* format;
    StoreError::Kind kind;  // Io stands for "opens"
    std::uint64_t version;
  };
  const Case cases[] = {
      {"0", StoreError::Kind::Io, 0},
      {"1", StoreError::Kind::Io, 0},
      {"+1", StoreError::Kind::Io, 0},
      {"2", StoreError::Kind::Newer, 2},
      {"18446744073709551615", StoreError::Kind::Newer, 18446744073709551615u},
      {"", StoreError::Kind::Corrupt, 0},
      {"-1", StoreError::Kind::Corrupt, 0},
      {"1a", StoreError::Kind::Corrupt, 0},
      {"+", StoreError::Kind::Corrupt, 0},
      {"+-1", StoreError::Kind::Corrupt, 0},
      {" 1", StoreError::Kind::Corrupt, 0},
      {"18446744073709551616", StoreError::Kind::Corrupt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    TempDir dir;
    open_db(dir.path());
    {
      auto conn = raw_connection(dir.db_path());
      auto update = conn.prepare("UPDATE kv SET value = ?1 WHERE key = 'format'");
      ASSERT_TRUE(update && update->run_with(c.format));
    }
    auto db = StateDb::open(dir.path(), kWorkspaceId);
    if (c.kind == StoreError::Kind::Io) {
      EXPECT_TRUE(db) << db.error().text();
    } else {
      ASSERT_FALSE(db);
      EXPECT_EQ(db.error().kind, c.kind);
      EXPECT_EQ(db.error().what, "the workspace state");
      EXPECT_EQ(db.error().path, dir.db_path());
      if (c.kind == StoreError::Kind::Newer) {
        EXPECT_EQ(db.error().version, c.version);
      }
      if (c.kind == StoreError::Kind::Corrupt) {
        EXPECT_EQ(db.error().detail, "its format isn't a number");
      }
    }
    auto conn = raw_connection(dir.db_path());
    EXPECT_EQ(query(conn, "SELECT value FROM kv WHERE key = 'format'"), c.format);  // nothing written
  }
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Open, ANewerDatabaseIsRefusedWithoutChangingTheFile) {
  TempDir dir;
  fs::create_directories(dir.db_path().parent_path());
  {
    // A newer client's file: its own journal mode and tables, none of ours but kv.
    auto conn = raw_connection(dir.db_path());
    exec(conn, "CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL); INSERT INTO kv VALUES ('format', '2');");
  }
  const std::string before = file_bytes(dir.db_path());
  auto db = StateDb::open(dir.path(), kWorkspaceId);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind, StoreError::Kind::Newer);
  EXPECT_EQ(file_bytes(dir.db_path()), before);
  EXPECT_FALSE(fs::exists(fs::path(dir.db_path()).concat("-wal")));
}

TEST(Open, AMissingFormatMarkerIsWritten) {
  TempDir dir;
  open_db(dir.path());
  {
    auto conn = raw_connection(dir.db_path());
    exec(conn, "DELETE FROM kv");
  }
  open_db(dir.path());
  auto conn = raw_connection(dir.db_path());
  EXPECT_EQ(query(conn, "SELECT value FROM kv WHERE key = 'format'"), "1");
}

TEST(Open, ADatabaseFromBeforeTheSettledColumnGainsIt) {
  TempDir dir;
  fs::create_directories(dir.db_path().parent_path());
  {
    auto conn = raw_connection(dir.db_path());
    exec(conn,
         "CREATE TABLE hashes (path TEXT PRIMARY KEY, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, hash TEXT NOT "
         "NULL); INSERT INTO hashes VALUES ('a', 1, 2, 'h1'), ('b', 3, 4, 'h2');");
  }
  auto db = open_db(dir.path());
  const HashMap expected{{"a", {"h1", 1, 2, true}}, {"b", {"h2", 3, 4, true}}};
  EXPECT_EQ(db->load_hashes(), expected);
  db.reset();
  auto conn = raw_connection(dir.db_path());
  const auto schema = query(conn, "SELECT sql FROM sqlite_master WHERE name = 'hashes'");
  EXPECT_NE(schema.find("settled INTEGER NOT NULL DEFAULT 1"), std::string::npos);
  open_db(dir.path());  // a second open leaves the table as it is
  EXPECT_EQ(query(conn, "SELECT sql FROM sqlite_master WHERE name = 'hashes'"), schema);
}

TEST(Open, AFileOfRandomBytesIsDamaged) {
  TempDir dir;
  fs::create_directories(dir.db_path().parent_path());
  {
    std::ofstream file(dir.db_path(), std::ios::binary);
    for (int i = 0; i < 8192; ++i) file.put(static_cast<char>((i * 7919 + 13) % 251));
  }
  auto db = StateDb::open(dir.path(), kWorkspaceId);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind, StoreError::Kind::Corrupt);
  EXPECT_EQ(db.error().what, "the workspace state");
  EXPECT_EQ(db.error().path, dir.db_path());
}

TEST(Open, AFolderThatCannotBeCreatedIsNamed) {
  TempDir dir;
  { std::ofstream(dir.path() / "workspaces") << "a file where the folder goes"; }
  auto db = StateDb::open(dir.path(), kWorkspaceId);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind, StoreError::Kind::Io);
  EXPECT_EQ(db.error().path, dir.path() / "workspaces" / std::string(kWorkspaceId));
}

// Ids come from the workspace list unchecked: one that is not a plain name would put the database,
// and a rebuild's renames, somewhere else than the workspace's own folder.
TEST(Open, AnIdThatIsNoFolderNameOpensNothing) {
  TempDir dir;
  const fs::path settings = dir.path() / "cfg";
  const fs::path elsewhere = dir.path() / "elsewhere";
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "../../outside", "a/b", elsewhere.string()}) {
    auto db = StateDb::open(settings, id);
    ASSERT_FALSE(db) << "'" << id << "' opened " << (*db)->db_path();
    EXPECT_EQ(db.error().kind, StoreError::Kind::Io) << id;
    EXPECT_EQ(db.error().path, settings / "workspaces") << id;
  }
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_FALSE(fs::exists(dir.path() / "outside"));
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("state.db")) << entry.path();
  }
}

// A settings folder taken from NORVANE_CONFIG_DIR may begin "file:"; SQLite must still open the
// plain path, not a URI whose query or fragment changes what is opened.
TEST(Open, ASettingsFolderThatLooksLikeAUriIsAPlainPath) {
  TempDir dir;
  struct InFolder {
    fs::path previous = fs::current_path();
    explicit InFolder(const fs::path& folder) { fs::current_path(folder); }
    ~InFolder() { fs::current_path(previous); }
  } in_folder(dir.path());
  const fs::path settings = "file:cfg#frag";
  {
    auto db = StateDb::open(settings, kWorkspaceId);
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE((*db)->save_ignore("id", "text"));
  }
  auto again = StateDb::open(settings, kWorkspaceId);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->load_ignore(), (StoredIgnore{"id", "text"}));
  EXPECT_TRUE(fs::exists(settings / "workspaces" / std::string(kWorkspaceId) / "state.db"));
  EXPECT_FALSE(fs::exists("cfg"));
}

TEST(Open, APathThatIsNotUnicodeFailsBeforeSqliteSeesIt) {
  TempDir dir;
  auto conn = open_connection(dir.path() / "bad\xff.db");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind, StoreError::Kind::Io);
  EXPECT_FALSE(fs::exists(dir.path() / "bad\xff.db"));
}

TEST(JournalMode, OnlyWalInAnyCaseIsAccepted) {
  for (const char* ok : {"wal", "WAL", "Wal", "wAl"}) EXPECT_TRUE(is_wal_answer(ok)) << ok;
  for (const char* bad : {"delete", "memory", "wall", "wa", "", "w\xc3\xa1l"}) EXPECT_FALSE(is_wal_answer(bad)) << bad;
}

// ---- error mapping ----

TEST(StoreErrorMapping, NamesTheDatabaseAndSortsTheCodes) {
  const fs::path path = "/ws/state.db";
  const std::string network =
      "the workspace state needs a folder on a local disk, not a network drive (boom); set NORVANE_CONFIG_DIR to a "
      "local folder";
  struct Case {
    int code;
    StoreError::Kind kind;
    const char* detail;
  };
  const Case cases[] = {
      {SQLITE_CORRUPT, StoreError::Kind::Corrupt, "boom"},
      {SQLITE_CORRUPT_INDEX, StoreError::Kind::Corrupt, "boom"},
      {SQLITE_NOTADB, StoreError::Kind::Corrupt, "boom"},
      {SQLITE_PROTOCOL, StoreError::Kind::Io, network.c_str()},
      {SQLITE_IOERR_SHMOPEN, StoreError::Kind::Io, network.c_str()},
      {SQLITE_IOERR_SHMSIZE, StoreError::Kind::Io, network.c_str()},
      {SQLITE_IOERR_SHMLOCK, StoreError::Kind::Io, network.c_str()},
      {SQLITE_IOERR_SHMMAP, StoreError::Kind::Io, network.c_str()},
      {SQLITE_IOERR_WRITE, StoreError::Kind::Io, "boom"},
      {SQLITE_BUSY, StoreError::Kind::Io, "boom"},
      {SQLITE_MISMATCH, StoreError::Kind::Io, "boom"},
      {SQLITE_RANGE, StoreError::Kind::Io, "boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const auto error = store_error(path, sqlite::Failure{c.code, "boom"});
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.path, path);
    EXPECT_EQ(error.detail, c.detail);
    if (c.kind == StoreError::Kind::Corrupt) {
      EXPECT_EQ(error.text(), "The workspace state at /ws/state.db is damaged: boom.");
    }
  }
  EXPECT_EQ(network_drive_error(path, "the journal stayed in delete mode").text(),
            "Couldn't use /ws/state.db: the workspace state needs a folder on a local disk, not a network drive (the "
            "journal stayed in delete mode); set NORVANE_CONFIG_DIR to a local folder.");
}

// ---- base and changelist ----

// Records every write to `base` made through any connection, so a test can see what a save touched.
void log_base_writes(const fs::path& db_path) {
  auto conn = raw_connection(db_path);
  exec(conn,
       "CREATE TABLE IF NOT EXISTS base_log (op TEXT, path TEXT);"
       "CREATE TRIGGER IF NOT EXISTS base_ins AFTER INSERT ON base BEGIN INSERT INTO base_log VALUES ('ins', "
       "NEW.path); END;"
       "CREATE TRIGGER IF NOT EXISTS base_upd AFTER UPDATE ON base BEGIN INSERT INTO base_log VALUES ('upd', "
       "NEW.path); END;"
       "CREATE TRIGGER IF NOT EXISTS base_del AFTER DELETE ON base BEGIN INSERT INTO base_log VALUES ('del', "
       "OLD.path); END;");
}

std::string base_log(const fs::path& db_path) {
  auto conn = raw_connection(db_path);
  auto text = query(conn, "SELECT group_concat(op || ':' || path, ' ') FROM (SELECT * FROM base_log ORDER BY rowid)");
  exec(conn, "DELETE FROM base_log");
  return text == "<NULL>" ? "" : text;
}

TEST(LoadState, ANewDatabaseIsEmpty) {
  TempDir dir;
  auto db = open_db(dir.path());
  auto state = db->load_state();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->base->empty());
  EXPECT_EQ(state->changelist, Changelist{});
}

TEST(LoadState, ReadsWhatWasSaved) {
  TempDir dir;
  auto base = sample_base(5);
  ASSERT_TRUE(open_db(dir.path())->save_changelist(base, sample_changelist()));
  auto state = open_db(dir.path())->load_state();
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(*state->base, base);
  EXPECT_EQ(state->changelist, sample_changelist());
}

// Opens the workspace's database, runs `sql` on it from outside, and loads the state.
std::pair<std::shared_ptr<StateDb>, std::expected<LoadedState, StoreError>> open_change_and_load(
    const TempDir& dir, const std::string& sql) {
  auto db = open_db(dir.path());
  {
    auto conn = raw_connection(dir.db_path());
    exec(conn, sql);
  }
  auto state = db->load_state();
  return {std::move(db), std::move(state)};
}

// A large base is read in two halves side by side; whatever order its rows were written in, and
// wherever their row ids lie, it comes back whole, and a bad row in either half is still an error.
TEST(LoadState, ALargeBaseComesBackWholeInAnyRowOrder) {
  constexpr int kRows = 20000;
  const std::string rows_in = "WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < 19999) ";
  struct Case {
    const char* name;
    std::string sql;
    std::function<int(int)> path_of;  // the row written x-th holds file number path_of(x)
    bool readable = true;
  };
  const Case cases[] = {
      {"in byte order", rows_in + "INSERT INTO base SELECT printf('f/%05d', x), x, 'h' || x FROM c",
       [](int x) { return x; }},
      {"shuffled", rows_in + "INSERT INTO base SELECT printf('f/%05d', (x * 7919) % 20000), x, 'h' || x FROM c",
       [](int x) { return (x * 7919) % kRows; }},
      {"backwards, row ids below one",
       rows_in + "INSERT INTO base (rowid, path, revision, hash) SELECT x - 5, printf('f/%05d', 19999 - x), x, "
                 "'h' || x FROM c",
       [](int x) { return kRows - 1 - x; }},
      {"a bad row in the later half",
       rows_in + "INSERT INTO base SELECT printf('f/%05d', x), CASE x WHEN 15000 THEN 'three' ELSE x END, 'h' || x "
                 "FROM c",
       [](int x) { return x; }, false},
      {"a bad row in the first half",
       rows_in + "INSERT INTO base SELECT printf('f/%05d', x), CASE x WHEN 10 THEN 'three' ELSE x END, 'h' || x "
                 "FROM c",
       [](int x) { return x; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto [db, state] = open_change_and_load(dir, c.sql);
    if (!c.readable) {
      ASSERT_FALSE(state);
      EXPECT_EQ(state.error().kind, StoreError::Kind::Io);
      continue;
    }
    ASSERT_TRUE(state) << state.error().text();
    BaseMap expected;
    for (int x = 0; x < kRows; ++x)
      expected.insert_or_assign(fmt::format("f/{:05}", c.path_of(x)), BaseEntry{x, ContentId("h" + std::to_string(x))});
    EXPECT_EQ(*state->base, expected);
  }
}

// Large cached ids and server lists hold their ids aside while the base is read, and settle them
// against it after: whatever order their rows were written in and wherever their row ids lie, they
// come back whole, each with its own id whether the base holds the same one or another (and the list's
// paths view the base's text, when written in order); a bad row is left out of the cached ids and
// makes the list unreadable.
TEST(LoadState, LargeCachedIdsAndServerListComeBackWholeInAnyRowOrder) {
  constexpr int kRows = 20000;
  const std::string rows_in = "WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < 19999) ";
  // Every other base row names the same id as the other tables.
  const std::string base = rows_in +
                           "INSERT INTO base SELECT printf('f/%05d', x), x, CASE x % 2 WHEN 0 THEN 'h' || x ELSE "
                           "'b' || x END FROM c; INSERT INTO kv VALUES ('cursor', '7');";
  struct Case {
    const char* name;
    const char* path;                 // the file number the row written x-th holds
    std::function<int(int)> file_of;  // the same
    const char* rowid;                // the row id it is written with
    int bad_row = -1;                 // the row written so-th has a size that is not a number
    int added = 0;                    // files added after, their paths among the others', their row ids the last
    bool keyless = false;             // tables without their key, a path written twice; each row its own id
  };
  const auto same = [](int x) { return x; };
  const Case cases[] = {
      {"in byte order", "x", same, "x + 1"},
      {"shuffled", "(x * 7919) % 20000", [](int x) { return (x * 7919) % kRows; }, "x + 1"},
      {"backwards, row ids below one", "19999 - x", [](int x) { return kRows - 1 - x; }, "x - 5"},
      {"a bad row in the later half", "x", same, "x + 1", 15000},
      {"a bad row in the first half", "x", same, "x + 1", 10},
      {"in byte order, then files added", "x", same, "x + 1", -1, 5},
      {"a path in both halves, the later row winning", "x % 15000", [](int x) { return x % 15000; }, "x + 1", -1, 0,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string size = fmt::format("CASE x WHEN {} THEN 'three' ELSE x END", c.bad_row);
    const std::string id = c.keyless ? "x" : fmt::format("({})", c.path);
    std::string sql = base;
    if (c.keyless)
      sql +=
          "DROP TABLE hashes; CREATE TABLE hashes (path TEXT, size INTEGER, mtime_ns INTEGER, hash TEXT, "
          "settled INTEGER); DROP TABLE server_files; CREATE TABLE server_files (path TEXT, hash TEXT, size "
          "INTEGER, revision INTEGER); ";
    sql += rows_in +
           fmt::format(
               "INSERT INTO hashes (rowid, path, size, mtime_ns, hash, settled) SELECT {0}, printf('f/%05d', {1}), "
               "{2}, x + 1, 'h' || {3}, x % 3 != 0 FROM c;",
               c.rowid, c.path, size, id) +
           rows_in +
           fmt::format(
               "INSERT INTO server_files (rowid, path, hash, size, revision) SELECT {0}, printf('f/%05d', {1}), "
               "'h' || {3}, {2}, x FROM c;",
               c.rowid, c.path, size, id);
    for (int k = 0; k < c.added; ++k) {
      sql += fmt::format(
          "INSERT INTO hashes (rowid, path, size, mtime_ns, hash, settled) VALUES ({0}, 'f/{1:05}+', "
          "{2}, {2}, 'n{2}', 1); INSERT INTO server_files (rowid, path, hash, size, revision) VALUES "
          "({0}, 'f/{1:05}+', 'n{2}', {2}, {2});",
          kRows + 1 + k, k * 4001, k);
    }
    TempDir dir;
    auto [db, state] = open_change_and_load(dir, sql);
    ASSERT_TRUE(state) << state.error().text();
    HashMap hashes;
    ServerFiles files;
    for (int x = 0; x < kRows; ++x) {
      if (x == c.bad_row) continue;
      const int file = c.file_of(x);
      const std::string path = fmt::format("f/{:05}", file);
      const std::string hash = "h" + std::to_string(c.keyless ? x : file);
      hashes[path] = CachedHash{hash, x, x + 1, x % 3 != 0};
      files.insert_or_assign(path, ServerFile{ContentId(hash), x, x});
    }
    for (int k = 0; k < c.added; ++k) {
      const std::string path = fmt::format("f/{:05}+", k * 4001);
      hashes[path] = CachedHash{"n" + std::to_string(k), k, k, true};
      files.insert_or_assign(path, ServerFile{ContentId("n" + std::to_string(k)), k, k});
    }
    EXPECT_EQ(db->load_hashes(), hashes);
    auto view = db->load_server_view();
    if (c.bad_row >= 0) {
      EXPECT_EQ(view, std::nullopt);
      continue;
    }
    ASSERT_TRUE(view);
    EXPECT_EQ(*view->files, files);
    if (std::string_view(c.path) != "x") continue;  // rows out of path order keep text of their own
    // The files in order share the base's text, the later half's too when files were added after.
    for (const auto& [path, entry] : *state->base)
      EXPECT_EQ(view->files->find(path)->first.data(), path.data()) << path;
  }
}

// Cached ids of more rows than one run settles come back whole, each with its own id, whether the
// base holds the same one (every third row) or another; the server's list settles beside them.
TEST(LoadState, CachedIdsSettledInManyRunsComeBackWhole) {
  constexpr int kRows = 70000;
  const std::string rows_in =
      fmt::format("WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < {}) ", kRows - 1);
  const std::string sql =
      rows_in +
      "INSERT INTO base SELECT printf('f/%05d', x), x, CASE x % 3 WHEN 0 THEN 'h' || x ELSE 'b' || x END FROM c; "
      "INSERT INTO kv VALUES ('cursor', '7'); " +
      rows_in + "INSERT INTO hashes SELECT printf('f/%05d', x), x, x + 1, 'h' || x, 1 FROM c; " + rows_in +
      "INSERT INTO server_files SELECT printf('f/%05d', x), 'h' || x, x, x FROM c;";
  TempDir dir;
  auto [db, state] = open_change_and_load(dir, sql);
  ASSERT_TRUE(state) << state.error().text();
  auto view = db->load_server_view();
  const HashTable hashes = db->load_hashes();
  ASSERT_TRUE(view);
  ASSERT_EQ(hashes.size(), std::size_t{kRows});
  for (int x = 0; x < kRows; ++x) {
    const std::string path = fmt::format("f/{:05}", x);
    const auto* cached = hashes.find(path);
    ASSERT_NE(cached, nullptr) << path;
    ASSERT_EQ(cached->hash, "h" + std::to_string(x)) << path;
    ASSERT_EQ(cached->size, x) << path;
    ASSERT_EQ(view->files->find(path)->second.hash, "h" + std::to_string(x)) << path;
  }
}

// Another process commits (a pull in the service replacing base rows) while a large base is read in
// two halves on two connections: the base read is one version of the table, never the first half of
// the old one with the later half of the new.
TEST(LoadState, ABaseReadInHalvesWhileAnotherProcessWritesItIsOneVersion) {
  TempDir dir;
  open_db(dir.path());
  auto conn = raw_connection(dir.db_path());
  exec(conn,
       "WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < 19999) "
       "INSERT INTO base SELECT printf('f/%05d', x), 1, 'old' FROM c");
  // The first half's read, once inside its read transaction, waits until the writer has committed;
  // the later half's connection opens only after that commit.
  struct Meeting {
    sqlite3* db = nullptr;
    bool met = false;
    std::promise<void> reading, written;
    std::shared_future<void> committed = written.get_future().share();
  } meeting;
  meeting.db = conn.handle();
  auto reading = meeting.reading.get_future();
  sqlite3_progress_handler(
      conn.handle(), 100,
      [](void* arg) {
        auto* m = static_cast<Meeting*>(arg);
        if (m->met || sqlite3_txn_state(m->db, "main") != SQLITE_TXN_READ) return 0;
        m->met = true;
        m->reading.set_value();
        m->committed.wait_for(std::chrono::seconds(30));  // bounds a failure, never reached otherwise
        return 0;
      },
      &meeting);
  auto open_beside = [&]() -> std::optional<sqlite::Connection> {
    if (reading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
    {
      auto writer = raw_connection(dir.db_path());
      exec(writer, "UPDATE base SET revision = 2, hash = 'new'");
    }
    meeting.written.set_value();
    return raw_connection(dir.db_path());
  };
  auto read = StateDb::read_changelist_and_base(conn, open_beside);
  sqlite3_progress_handler(conn.handle(), 0, nullptr, nullptr);
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_TRUE(meeting.met);
  const BaseMap& base = read->second;
  ASSERT_EQ(base.size(), 20000u);
  std::size_t old_rows = 0;
  for (const auto& [path, entry] : base) old_rows += entry.revision == 1 ? 1 : 0;
  EXPECT_TRUE(old_rows == 0 || old_rows == base.size()) << old_rows << " rows of the old version";
  EXPECT_EQ(base.find("f/19999")->second, base.find("f/00000")->second);
}

TEST(LoadState, UnreadableStoredStateIsAnErrorAndLeavesTheMirrorEmpty) {
  struct Case {
    const char* name;
    const char* sql;
    StoreError::Kind kind;
  };
  const Case cases[] = {
      {"changelist not JSON", "INSERT INTO kv VALUES ('changelist', 'not json')", StoreError::Kind::Corrupt},
      {"changelist missing a key", R"(INSERT INTO kv VALUES ('changelist', '{"add":[],"del":[],"moves":{}}'))",
       StoreError::Kind::Corrupt},
      {"revision NULL",
       "CREATE TABLE t AS SELECT * FROM base; DROP TABLE base; CREATE TABLE base (path TEXT PRIMARY KEY, revision "
       "INTEGER, hash TEXT NOT NULL); INSERT INTO base VALUES ('a', 1, 'h'), ('b', NULL, 'h')",
       StoreError::Kind::Io},
      {"revision as text", "INSERT INTO base VALUES ('a', 'three', 'h')", StoreError::Kind::Io},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto [db, state] = open_change_and_load(dir, c.sql);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().kind, c.kind);
    EXPECT_EQ(state.error().path, dir.db_path());
    if (c.kind == StoreError::Kind::Corrupt) {
      EXPECT_EQ(state.error().what, "the workspace state");
    }
    // The mirror stayed empty: a save computes its difference against nothing, so it deletes no row.
    log_base_writes(dir.db_path());
    ASSERT_TRUE(db->save_changelist({{"q", {1, "h"}}}, {}));
    EXPECT_EQ(base_log(dir.db_path()), "ins:q");
  }
}

TEST(SaveChangelist, WritesOnlyTheRowsThatChanged) {
  TempDir dir;
  auto db = open_db(dir.path());
  BaseMap base{{"a", {3, "ha"}}, {"b", {1, "hb"}}, {"c", {1, "hc"}}};
  ASSERT_TRUE(db->save_changelist(base, {}));
  log_base_writes(dir.db_path());

  Changelist changelist;
  changelist.add = {"n"};
  ASSERT_TRUE(db->save_changelist(base, changelist));
  EXPECT_EQ(base_log(dir.db_path()), "");  // unchanged base: the changelist row only

  base["a"].revision = 4;  // same hash, new revision
  base.erase("b");
  base["d"] = {1, "hd"};
  base["c"].hash = "hc2";
  ASSERT_TRUE(db->save_changelist(base, changelist));
  EXPECT_EQ(base_log(dir.db_path()), "upd:a upd:c ins:d del:b");

  ASSERT_TRUE(db->save_changelist(base, changelist));  // the same values again
  EXPECT_EQ(base_log(dir.db_path()), "");

  auto conn = raw_connection(dir.db_path());
  EXPECT_EQ(query(conn, "SELECT value FROM kv WHERE key = 'changelist'"), write_changelist_json(changelist));
  EXPECT_EQ(query(conn, "SELECT group_concat(path || revision || hash, ' ') FROM (SELECT * FROM base ORDER BY path)"),
            "a4ha c1hc2 d1hd");
  EXPECT_EQ(query(conn, "PRAGMA synchronous"), "2");  // this connection's own default (FULL)
}

TEST(SaveChangelist, AFailureHalfwayChangesNeitherTheDatabaseNorTheMirror) {
  TempDir dir;
  auto db = open_db(dir.path());
  ASSERT_TRUE(db->save_changelist({{"a", {1, "h"}}, {"z", {1, "h"}}}, {}));
  {
    auto conn = raw_connection(dir.db_path());
    exec(conn,
         "CREATE TRIGGER refuse BEFORE INSERT ON base WHEN NEW.path = 'm' BEGIN SELECT RAISE(ABORT, 'no m'); END");
  }
  Changelist changelist;
  changelist.del = {"gone"};
  const BaseMap next{{"a", {2, "h"}}, {"m", {1, "h"}}};
  auto saved = db->save_changelist(next, changelist);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, StoreError::Kind::Io);
  EXPECT_NE(saved.error().detail.find("no m"), std::string::npos);
  {
    auto conn = raw_connection(dir.db_path());
    EXPECT_EQ(query(conn, "SELECT value FROM kv WHERE key = 'changelist'"), write_changelist_json({}));
    EXPECT_EQ(query(conn, "SELECT group_concat(path || revision, ' ') FROM (SELECT * FROM base ORDER BY path)"),
              "a1 z1");
    exec(conn, "DROP TRIGGER refuse");
  }
  // The mirror kept the old rows, so the next save works out the same difference.
  log_base_writes(dir.db_path());
  ASSERT_TRUE(db->save_changelist(next, changelist));
  EXPECT_EQ(base_log(dir.db_path()), "upd:a ins:m del:z");
}

// ---- cached content ids ----

TEST(Hashes, SaveAndLoad) {
  TempDir dir;
  auto db = open_db(dir.path());
  ASSERT_TRUE(
      db->save_hashes({{"a", {"h1", 10, -5, true}}, {"b", {"h2", 20, 7, false}}, {"c", {"h3", 1, 1, true}}}, {}));
  // Upserts first, then removals: a path in both lists ends up removed.
  ASSERT_TRUE(db->save_hashes({{"a", {"h9", 11, 6, false}}, {"c", {"h4", 2, 2, true}}}, {"b", "c", "missing"}));
  const HashMap expected{{"a", {"h9", 11, 6, false}}};
  EXPECT_EQ(db->load_hashes(), expected);
}

TEST(Hashes, EmptyListsTouchNothingEvenOnADamagedDatabase) {
  TempDir dir;
  auto db = open_db(dir.path());
  HashUpserts many;
  for (int i = 0; i < 300; ++i) many.emplace_back("p" + std::to_string(i), CachedHash{"h", i, i, true});
  ASSERT_TRUE(db->save_hashes(many, {}));
  corrupt_table(dir.db_path(), "hashes");
  EXPECT_TRUE(db->save_hashes({}, {}));
  EXPECT_FALSE(fs::exists(dir.db_path().string() + ".damaged"));
}

TEST(Hashes, UnreadableRowsAreSkippedAndSettledIsAnyNonZero) {
  TempDir dir;
  auto db = open_db(dir.path());
  {
    auto conn = raw_connection(dir.db_path());
    exec(conn,
         "INSERT INTO hashes VALUES ('seven', 1, 2, 'h', 7), ('zero', 1, 2, 'h', 0), ('text size', 'big', 2, 'h', 1),"
         "('blob hash', 1, 2, x'00ff', 1)");
  }
  const HashMap expected{{"seven", {"h", 1, 2, true}}, {"zero", {"h", 1, 2, false}}};
  EXPECT_EQ(db->load_hashes(), expected);
}

TEST(Hashes, ATableThatCannotBeQueriedIsMadeAgainEmpty) {
  TempDir dir;
  auto db = open_db(dir.path());
  {
    auto conn = raw_connection(dir.db_path());
    exec(conn,
         "DROP TABLE hashes; CREATE TABLE hashes (path TEXT PRIMARY KEY, size INTEGER, hash TEXT, settled "
         "INTEGER); INSERT INTO hashes VALUES ('a', 1, 'h', 1)");
  }
  // Reading on a connection of its own changes nothing; only loading makes the table again.
  EXPECT_EQ(db->read_hashes_aside(), std::nullopt);
  {
    auto conn = raw_connection(dir.db_path());
    EXPECT_EQ(count_rows(conn, "hashes"), 1);
  }
  EXPECT_TRUE(db->load_hashes().empty());
  auto saved = db->save_hashes({{"b", {"h", 1, 2, true}}}, {});
  ASSERT_TRUE(saved) << saved.error().text();
  const HashMap expected{{"b", {"h", 1, 2, true}}};
  EXPECT_EQ(db->load_hashes(), expected);
}

// ---- stored ignore text ----

TEST(Ignore, StoredValues) {
  struct Case {
    const char* value;
    std::optional<StoredIgnore> loaded;
  };
  const Case cases[] = {
      {R"(["a","b"])", StoredIgnore{"a", "b"}},
      {R"( [ "a" , "b\n" ] )", StoredIgnore{"a", "b\n"}},
      {R"(["a"])", std::nullopt},
      {R"(["a","b","c"])", std::nullopt},
      {R"(["a",1])", std::nullopt},
      {R"({"a":"b"})", std::nullopt},
      {"plain text", std::nullopt},
      {R"(["a","b"] x)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    TempDir dir;
    auto db = open_db(dir.path());
    EXPECT_EQ(db->load_ignore(), std::nullopt);
    {
      auto conn = raw_connection(dir.db_path());
      auto put = conn.prepare("INSERT INTO kv (key, value) VALUES ('ignore', ?1)");
      ASSERT_TRUE(put && put->run_with(c.value));
    }
    EXPECT_EQ(db->load_ignore(), c.loaded);
  }
}

TEST(Ignore, TextSurvivesASaveAndALoadAsItIs) {
  TempDir dir;
  auto db = open_db(dir.path());
  const std::string text = "# build output\nBinaries/\n\"quoted\" \\ back\tslash\n!Keep\xc3\xa9\xe2\x82\xac.txt\n";
  ASSERT_TRUE(db->save_ignore("cid1", "old"));
  ASSERT_TRUE(db->save_ignore("cid2", text));
  EXPECT_EQ(db->load_ignore(), (StoredIgnore{"cid2", text}));
  auto conn = raw_connection(dir.db_path());
  EXPECT_EQ(query(conn, "SELECT value FROM kv WHERE key = 'ignore'"),
            "[\"cid2\",\"# build output\\nBinaries/\\n\\\"quoted\\\" \\\\ "
            "back\\tslash\\n!Keep\xc3\xa9\xe2\x82\xac.txt\\n\"]");
}

// ---- server view ----

ServerView view_of(std::initializer_list<std::pair<const std::string, ServerFile>> files,
                   std::initializer_list<std::pair<const std::string, ServerLock>> locks, std::int64_t cursor,
                   std::optional<std::string> epoch, bool stale = false) {
  ServerView view;
  view.files = std::make_shared<const ServerFiles>(files);
  view.locks = locks;
  view.cursor = cursor;
  view.epoch = std::move(epoch);
  view.locks_stale = stale;
  return view;
}

void expect_same(const std::optional<ServerView>& got, const ServerView& want) {
  ASSERT_TRUE(got);
  EXPECT_EQ(*got->files, *want.files);
  EXPECT_EQ(got->locks, want.locks);
  EXPECT_EQ(got->cursor, want.cursor);
  EXPECT_EQ(got->epoch, want.epoch);
  EXPECT_EQ(got->locks_stale, want.locks_stale);
}

const ServerLock kAna{"ana", "Ana", "d1", "Ana's PC"};

TEST(ServerView, RoundTripAndTargetedWrites) {
  TempDir dir;
  auto db = open_db(dir.path());
  EXPECT_EQ(db->load_server_view(), std::nullopt);

  auto full = view_of({{"a", {"ha", 1, 1}}, {"b", {"hb", 2, 2}}, {"c", {"hc", 3, 3}}}, {{"a", kAna}, {"b", kAna}}, -3,
                      "ep", true);
  ASSERT_TRUE(db->apply_server_state(full, nullptr));
  expect_same(db->load_server_view(), full);

  // a: gone from the record; b: file kept, lock released; d: new. c is not dirty and stays as it was.
  auto next =
      view_of({{"b", {"hb2", 5, 9}}, {"c", {"changed", 0, 0}}, {"d", {"hd", 4, 4}}}, {{"d", kAna}}, 12, std::nullopt);
  const DirtyPaths dirty{"a", "b", "d"};
  ASSERT_TRUE(db->apply_server_state(next, &dirty));
  expect_same(db->load_server_view(), view_of({{"b", {"hb2", 5, 9}}, {"c", {"hc", 3, 3}}, {"d", {"hd", 4, 4}}},
                                              {{"d", kAna}}, 12, std::nullopt));
}

// A server list read once the base is loaded keeps the base's text for the paths both hold.
TEST(ServerView, PathsTheBaseHoldsKeepItsText) {
  TempDir dir;
  const BaseMap base = sample_base(3);
  ServerView stored = view_of({{"zz only on the server", {"hz", 1, 1}}}, {}, 1, std::nullopt);
  auto files = std::make_shared<ServerFiles>(*stored.files);
  for (const auto& [path, entry] : base) files->insert_or_assign(path, ServerFile{entry.hash, 1, entry.revision});
  stored.files = files;
  {
    auto db = open_db(dir.path());
    ASSERT_TRUE(db->save_changelist(base, Changelist{}));
    ASSERT_TRUE(db->apply_server_state(stored, nullptr));
  }
  // Read on a connection of its own, and on the workspace's when no other can be opened (the file has
  // been renamed away under the open connection).
  for (const bool own_reader : {true, false}) {
    SCOPED_TRACE(own_reader ? "a reader of its own" : "the workspace's connection");
    auto db = open_db(dir.path());
    auto state = db->load_state();
    ASSERT_TRUE(state) << state.error().text();
    fs::path file, away;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
      if (entry.path().filename() == "state.db") file = entry.path();
    ASSERT_FALSE(file.empty());
    if (!own_reader) fs::rename(file, away = fs::path(file) += ".away");
    auto loaded = db->load_server_view();
    if (!own_reader) fs::rename(away, file);
    expect_same(loaded, stored);
    for (const auto& [path, entry] : *state->base)
      EXPECT_EQ(loaded->files->find(path)->first.data(), path.data()) << path;
  }
}

TEST(ServerView, StoredMarkers) {
  struct Case {
    const char* cursor;  // null: no row
    const char* stale;   // null: no row
    std::optional<std::int64_t> read_cursor;
    bool read_stale;
  };
  const Case cases[] = {
      {"42", "1", 42, true},
      {"+42", "0", 42, false},
      {"-7", "true", -7, false},
      {"9223372036854775807", nullptr, 9223372036854775807, false},
      {"-9223372036854775808", "1", INT64_MIN, true},
      {"", "1", std::nullopt, false},
      {"+", "1", std::nullopt, false},
      {"-", "1", std::nullopt, false},
      {"+-4", "1", std::nullopt, false},
      {"4x", "1", std::nullopt, false},
      {" 4", "1", std::nullopt, false},
      {"9223372036854775808", "1", std::nullopt, false},
      {nullptr, "1", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cursor ? c.cursor : "<none>");
    TempDir dir;
    auto db = open_db(dir.path());
    {
      auto conn = raw_connection(dir.db_path());
      exec(conn, "INSERT INTO server_files VALUES ('f', 'h', 1, 1)");
      auto put = conn.prepare("INSERT INTO kv (key, value) VALUES (?1, ?2)");
      ASSERT_TRUE(put);
      if (c.cursor) {
        ASSERT_TRUE(put->run_with("cursor", c.cursor));
      }
      if (c.stale) {
        ASSERT_TRUE(put->run_with("locks_stale", c.stale));
      }
    }
    auto view = db->load_server_view();
    if (!c.read_cursor) {
      EXPECT_EQ(view, std::nullopt);
      continue;
    }
    ASSERT_TRUE(view);
    EXPECT_EQ(view->cursor, *c.read_cursor);
    EXPECT_EQ(view->locks_stale, c.read_stale);
    EXPECT_EQ(view->epoch, std::nullopt);
    EXPECT_EQ(view->files->size(), 1u);
  }
}

TEST(ServerView, AnUnreadableRowGivesNoView) {
  for (const char* sql : {"INSERT INTO server_files VALUES ('f', 'h', 'one', 1)",
                          "INSERT INTO locks VALUES ('f', 'ana', x'ff', 'd', 'n')"}) {
    SCOPED_TRACE(sql);
    TempDir dir;
    auto db = open_db(dir.path());
    ASSERT_TRUE(db->apply_server_state(view_of({{"a", {"h", 1, 1}}}, {}, 1, "e"), nullptr));
    {
      auto conn = raw_connection(dir.db_path());
      exec(conn, sql);
    }
    EXPECT_EQ(db->load_server_view(), std::nullopt);
  }
}

TEST(ServerView, AWriteThatFailsHalfwayLeavesTheEarlierView) {
  TempDir dir;
  auto db = open_db(dir.path());
  auto first = view_of({{"a", {"ha", 1, 1}}, {"b", {"hb", 1, 1}}}, {{"a", kAna}}, 5, "e1");
  ASSERT_TRUE(db->apply_server_state(first, nullptr));
  {
    auto conn = raw_connection(dir.db_path());
    exec(conn,
         "CREATE TRIGGER refuse BEFORE INSERT ON locks WHEN NEW.path = 'z' BEGIN SELECT RAISE(ABORT, 'no z'); END");
  }
  auto second = view_of({{"c", {"hc", 1, 1}}}, {{"z", kAna}}, 9, std::nullopt);
  auto written = db->apply_server_state(second, nullptr);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, StoreError::Kind::Io);
  expect_same(db->load_server_view(), first);
}

// A large list is read in two halves side by side. Another writer (the service, while a command
// opens the same workspace) that rewrites the list in full after the markers were read must not leave
// a list made of both versions: with one file fewer the rows shift, and a file that both versions
// hold would be missing, the workspace then taking it for gone from the server.
TEST(ServerView, ALargeListRewrittenWhileItIsReadComesBackAsOneVersion) {
  constexpr int kRows = 20000;
  TempDir dir;
  auto db = open_db(dir.path());
  auto all = std::make_shared<ServerFiles>();
  for (int x = 0; x < kRows; ++x) all->insert_or_assign(fmt::format("f/{:05}", x), ServerFile{ContentId("h"), x, x});
  ServerView first = view_of({}, {}, 7, "e1");
  first.files = all;
  ASSERT_TRUE(db->apply_server_state(first, nullptr));
  auto fewer = std::make_shared<ServerFiles>(*all);
  fewer->erase("f/00100");
  ServerView second = view_of({}, {}, 8, "e1");
  second.files = fewer;

  auto writer = open_db(dir.path());  // the other writer's connection
  db->after_view_markers_read = [&] { ASSERT_TRUE(writer->apply_server_state(second, nullptr)); };
  auto view = db->load_server_view();
  ASSERT_TRUE(view);
  EXPECT_TRUE(*view->files == *all || *view->files == *fewer)
      << view->files->size() << " files, f/00100 " << (view->files->contains("f/00100") ? "held" : "missing")
      << ", f/10000 " << (view->files->contains("f/10000") ? "held" : "missing");
}

// ---- the connection shared by threads ----

// ---- sizing the loads ----

// The loads size their tables from the largest row id. Ids far above the row count (rows removed) or
// below it (negative ids) misstate it: every row still loads, and room for rows that never came goes.
TEST(Loading, RowIdsThatMisstateTheRowCountStillLoadEveryRow) {
  struct Case {
    const char* name;
    std::int64_t first_id, step;
  };
  const Case cases[] = {
      {"ids in a row", 1, 1},
      {"ids far apart", 1000, 1000},
      {"negative ids", -1, -1},
  };
  constexpr int kRows = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = open_db(dir.path());
    ASSERT_TRUE(db->apply_server_state(view_of({}, {}, 1, std::nullopt), nullptr));
    {
      auto conn = raw_connection(dir.db_path());
      for (int i = 0; i < kRows; ++i) {
        const std::string id = std::to_string(c.first_id + i * c.step), path = "'p" + std::to_string(100 + i) + "'";
        exec(conn, "INSERT INTO base (rowid, path, revision, hash) VALUES (" + id + ", " + path + ", 1, 'h')");
        exec(conn,
             "INSERT INTO hashes (rowid, path, size, mtime_ns, hash) VALUES (" + id + ", " + path + ", 1, 2, 'h')");
        exec(conn, "INSERT INTO server_files (rowid, path, hash, size, revision) VALUES (" + id + ", " + path +
                       ", 'h', 1, 1)");
      }
    }
    auto state = db->load_state();
    ASSERT_TRUE(state) << state.error().text();
    auto hashes = db->load_hashes();
    auto view = db->load_server_view();
    ASSERT_TRUE(view);
    for (const std::size_t size : {state->base->size(), hashes.size(), view->files->size()})
      EXPECT_EQ(size, std::size_t(kRows));
    for (int i = 0; i < kRows; ++i) {
      const std::string path = "p" + std::to_string(100 + i);
      EXPECT_TRUE(state->base->contains(path) && hashes.contains(path) && view->files->contains(path)) << path;
    }
    EXPECT_LE(state->base->capacity(), std::size_t(kRows + kRows / 8 + 1));
    EXPECT_LE(view->files->capacity(), std::size_t(kRows + kRows / 8 + 1));
  }
}

// The server's list and the cached ids take the base's id for a path whose text matches the base's;
// every other row keeps its own, whatever order the rows come in and whichever table is read first.
// A large table's ids are given in runs side by side: each row gets its own, whichever run it is in.
TEST(Loading, EachRowKeepsItsOwnIdWhereTheBaseHoldsAnother) {
  for (const int kBase : {60, 70000}) {
    SCOPED_TRACE(kBase);
    auto path_of = [](int i) { return "p" + std::to_string(100000 + i); };
    std::vector<std::pair<std::string, std::string>> base_rows, server_rows, hash_rows;
    for (int i = 0; i < kBase; ++i) base_rows.emplace_back(path_of(i), "h" + std::to_string(i));
    // In order but for two rows written later: one among the others, one before them all. Every
    // seventh differs from the base, and two paths are the server's own.
    for (int i = 0; i < kBase; ++i) {
      server_rows.emplace_back(path_of(i), (i % 7 == 3 ? "s" : "h") + std::to_string(i));
      if (i == 20) server_rows.emplace_back(path_of(i) + "x", "only on the server");
    }
    server_rows.emplace_back(path_of(5) + "y", "written later");
    server_rows.emplace_back("a first path", "written last");
    // Out of order: steps forward, back and far ahead; every fifth differs, one path is not the base's.
    for (int k = 0; k < kBase; ++k) {
      const int i = (k * 37) % kBase;
      hash_rows.emplace_back(path_of(i), (i % 5 == 1 ? "c" : "h") + std::to_string(i));
      if (k == 30) hash_rows.emplace_back("q not in the base", "own");
    }
    for (const bool base_first : {true, false}) {
      SCOPED_TRACE(base_first ? "the base read first" : "the base read last");
      TempDir dir;
      auto db = open_db(dir.path());
      ASSERT_TRUE(db->apply_server_state(view_of({}, {}, 1, std::nullopt), nullptr));
      {
        auto conn = raw_connection(dir.db_path());
        exec(conn, "BEGIN");
        for (const auto& [path, id] : base_rows)
          exec(conn, "INSERT INTO base (path, revision, hash) VALUES ('" + path + "', 1, '" + id + "')");
        for (const auto& [path, id] : server_rows)
          exec(conn,
               "INSERT INTO server_files (path, hash, size, revision) VALUES ('" + path + "', '" + id + "', 1, 1)");
        for (const auto& [path, id] : hash_rows)
          exec(conn, "INSERT INTO hashes (path, size, mtime_ns, hash) VALUES ('" + path + "', 1, 2, '" + id + "')");
        exec(conn, "COMMIT");
      }
      auto reopened = open_db(dir.path());
      std::expected<LoadedState, StoreError> state = std::unexpected(StoreError::io(dir.path(), "not read"));
      if (base_first) state = reopened->load_state();
      auto view = reopened->load_server_view();
      auto hashes = reopened->read_hashes_aside();
      if (!base_first) state = reopened->load_state();
      ASSERT_TRUE(state) << state.error().text();
      ASSERT_TRUE(view);
      ASSERT_TRUE(hashes);
      ASSERT_EQ(view->files->size(), server_rows.size());
      for (const auto& [path, id] : server_rows) {
        auto file = view->files->find(path);
        ASSERT_NE(file, view->files->end()) << path;
        EXPECT_EQ(file->second.hash, id) << path;
      }
      ASSERT_EQ(hashes->size(), hash_rows.size());
      for (const auto& [path, id] : hash_rows) {
        const CachedHashRow* row = hashes->find(path);
        ASSERT_NE(row, nullptr) << path;
        EXPECT_EQ(row->hash, id) << path;
      }
      ASSERT_EQ(state->base->size(), base_rows.size());
      for (const auto& [path, id] : base_rows) EXPECT_EQ(state->base->at(path).hash, id) << path;
    }
  }
}

TEST(Threads, OperationsFromManyThreadsNeverInterleaveOnTheConnection) {
  TempDir dir;
  auto db = open_db(dir.path());
  constexpr int kThreads = 4;
  constexpr int kRounds = 60;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string path = "t" + std::to_string(t) + "/" + std::to_string(i);
        ASSERT_TRUE(db->save_hashes({{path, {"h", i, i, true}}}, {}));
        ASSERT_TRUE(db->save_ignore(path, path));
        (void)db->load_hashes();
        (void)db->load_server_view();
        const DirtyPaths dirty{path};
        ASSERT_TRUE(db->apply_server_state(view_of({{path, {"h", 1, 1}}}, {}, i, std::nullopt), &dirty));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(db->load_hashes().size(), static_cast<std::size_t>(kThreads * kRounds));
  auto view = db->load_server_view();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->files->size(), static_cast<std::size_t>(kThreads * kRounds));
}

}  // namespace
}  // namespace norvane::local_db
