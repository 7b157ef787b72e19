#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "local_db/files.h"
#include "local_db/local_db.h"
#include "local_db/testutil.h"
#include "platform/replace.h"  // and the platform's files.h, whose name local_db/files.h shadows here

namespace norvane::local_db {
namespace {

using namespace testing;

ServerView sample_view(int files) {
  ServerView view;
  auto map = std::make_shared<ServerFiles>();
  for (int i = 0; i < files; ++i) map->emplace("srv/f" + std::to_string(i), ServerFile{"h" + std::to_string(i), i, i});
  view.files = map;
  view.locks.emplace("srv/f1", ServerLock{"ana", "Ana", "dev1", "Ana's PC"});
  view.cursor = 77;
  view.epoch = "e1";
  return view;
}

HashUpserts sample_hashes(int rows, std::string_view prefix = "h/") {
  HashUpserts upserts;
  for (int i = 0; i < rows; ++i) {
    upserts.emplace_back(std::string(prefix) + std::to_string(i), CachedHash{std::string(64, 'c'), i, i * 10, true});
  }
  return upserts;
}

// A workspace whose database holds every kind of state, with the mirror loaded.
struct Workspace {
  TempDir dir;
  std::shared_ptr<StateDb> db = open_db(dir.path());
  DbFiles files{dir.db_path()};

  void fill() {
    ASSERT_TRUE(db->save_ignore("ign1", "*.tmp\n"));
    ASSERT_TRUE(db->save_changelist(sample_base(40), sample_changelist()));
    ASSERT_TRUE(db->save_hashes(sample_hashes(300), {}));
    ASSERT_TRUE(db->apply_server_state(sample_view(200), nullptr));
  }
};

struct WriterCase {
  const char* name;
  const char* damaged_table;
  std::function<std::expected<void, StoreError>(StateDb&)> write;
  // What the rebuilt database must hold after the repeated write.
  std::string changelist;
  std::int64_t base_rows;
  std::int64_t hash_rows;
  std::int64_t server_rows;
  std::string ignore;
};

void PrintTo(const WriterCase& c, std::ostream* os) {
  *os << c.name;
}

Changelist changed_changelist() {
  auto changelist = sample_changelist();
  changelist.add.insert("later.txt");
  return changelist;
}

class WriterRecovery : public ::testing::TestWithParam<WriterCase> {};

TEST_P(WriterRecovery, RebuildsFromTheMirrorAndRepeatsTheWrite) {
  const auto& c = GetParam();
  Workspace ws;
  ws.fill();
  corrupt_table(ws.dir.db_path(), c.damaged_table);

  auto written = c.write(*ws.db);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_TRUE(ws.db->full_server_rewrite() || std::string_view(c.name) == "server_view");

  EXPECT_FALSE(fs::exists(ws.files.rebuilt));
  {
    // The file set aside is the damaged one.
    auto damaged = raw_connection(ws.files.damaged);
    EXPECT_NE(query(damaged, "PRAGMA integrity_check"), "ok");
  }
  auto conn = raw_connection(ws.dir.db_path());
  EXPECT_EQ(query(conn, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(query(conn, "SELECT value FROM kv WHERE key = 'format'"), "1");
  EXPECT_EQ(query(conn, "SELECT value FROM kv WHERE key = 'changelist'"), c.changelist);
  EXPECT_EQ(query(conn, "SELECT value FROM kv WHERE key = 'ignore'"), c.ignore);
  EXPECT_EQ(count_rows(conn, "base"), c.base_rows);
  EXPECT_EQ(count_rows(conn, "hashes"), c.hash_rows);
  EXPECT_EQ(count_rows(conn, "server_files"), c.server_rows);
  EXPECT_EQ(query(conn, "SELECT count(*) FROM kv WHERE key IN ('cursor', 'epoch', 'locks_stale')"),
            c.server_rows > 0 ? "3" : "0");

  // A fresh open reads back what the mirror held.
  ws.db.reset();
  auto reopened = open_db(ws.dir.path());
  auto state = reopened->load_state();
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(write_changelist_json(state->changelist), c.changelist);
  EXPECT_EQ(static_cast<std::int64_t>(state->base->size()), c.base_rows);
}

const std::string kSampleJson = write_changelist_json(sample_changelist());
const std::string kIgnoreJson = R"(["ign1","*.tmp\n"])";

INSTANTIATE_TEST_SUITE_P(
    EachWriter, WriterRecovery,
    ::testing::Values(WriterCase{"hashes", "hashes",
                                 [](StateDb& db) { return db.save_hashes(sample_hashes(5, "new/"), {"h/1"}); },
                                 kSampleJson, 40, 5, 0, kIgnoreJson},
                      WriterCase{"ignore", "kv", [](StateDb& db) { return db.save_ignore("ign2", "*.bak"); },
                                 kSampleJson, 40, 0, 0, R"(["ign2","*.bak"])"},
                      WriterCase{"changelist", "base",
                                 [](StateDb& db) { return db.save_changelist(sample_base(45), changed_changelist()); },
                                 write_changelist_json(changed_changelist()), 45, 0, 0, kIgnoreJson},
                      WriterCase{"server_view", "server_files",
                                 [](StateDb& db) {
                                   const DirtyPaths dirty{"srv/f3"};
                                   return db.apply_server_state(sample_view(120), &dirty);
                                 },
                                 kSampleJson, 40, 0, 120, kIgnoreJson}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Recovery, AfterARebuildTheServerViewIsRewrittenInFullThenTargetedAgain) {
  Workspace ws;
  ws.fill();
  corrupt_table(ws.dir.db_path(), "hashes");
  ASSERT_TRUE(ws.db->save_hashes(sample_hashes(1), {}));
  ASSERT_TRUE(ws.db->full_server_rewrite());

  auto view = sample_view(10);
  const DirtyPaths one{"srv/f2"};
  ASSERT_TRUE(ws.db->apply_server_state(view, &one));
  EXPECT_FALSE(ws.db->full_server_rewrite());
  auto conn = raw_connection(ws.dir.db_path());
  EXPECT_EQ(count_rows(conn, "server_files"), 10);
  EXPECT_EQ(count_rows(conn, "locks"), 1);

  // Targeted again: a file that the record holds but that is not dirty is not written back.
  exec(conn, "DELETE FROM server_files WHERE path = 'srv/f5'");
  ASSERT_TRUE(ws.db->apply_server_state(view, &one));
  EXPECT_EQ(count_rows(conn, "server_files"), 9);
}

TEST(Recovery, WithoutAWriteAheadLogNoDamagedLogIsLeft) {
  Workspace ws;
  ws.fill();
  corrupt_table(ws.dir.db_path(), "hashes");
  ASSERT_TRUE(ws.db->save_hashes(sample_hashes(1), {}));
  EXPECT_TRUE(fs::exists(ws.files.damaged));
  EXPECT_FALSE(fs::exists(ws.files.damaged_wal));
}

TEST(Recovery, ALogHeldOpenByAnotherConnectionIsSetAsideWithTheDamagedFile) {
  Workspace ws;
  ws.fill();
  corrupt_table(ws.dir.db_path(), "hashes");
  auto other = raw_connection(ws.dir.db_path());  // keeps state.db-wal in place when ours closes
  exec(other, "SELECT count(*) FROM kv");
  ASSERT_TRUE(fs::exists(ws.files.wal));
  ASSERT_TRUE(ws.db->save_hashes(sample_hashes(1), {}));
  EXPECT_TRUE(fs::exists(ws.files.damaged));
  EXPECT_TRUE(fs::exists(ws.files.damaged_wal));
}

TEST(Recovery, AnotherHolderOfTheDatabaseStopsTheSwapAndKeepsWritingToIt) {
  Workspace ws;
  ws.fill();
  auto other = StateDb::open(ws.dir.path(), kWorkspaceId);  // as another process would hold it
  ASSERT_TRUE(other);
  corrupt_table(ws.dir.db_path(), "hashes");
  auto saved = ws.db->save_hashes(sample_hashes(1), {});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, StoreError::Kind::Io);
  EXPECT_EQ(saved.error().path, ws.dir.db_path());
  EXPECT_FALSE(fs::exists(ws.files.damaged));
  EXPECT_FALSE(fs::exists(ws.files.rebuilt));
  // The other holder's writes still land in state.db, and so do this one's.
  ASSERT_TRUE((*other)->save_ignore("ign2", "*.bak\n"));
  {
    auto conn = raw_connection(ws.dir.db_path());
    EXPECT_NE(query(conn, "SELECT value FROM kv WHERE key = 'ignore'").find("ign2"), std::string::npos);
  }
  ASSERT_TRUE(ws.db->save_ignore("ign3", "*.old\n"));
  // Once it lets go, the next write rebuilds.
  other->reset();
  ASSERT_TRUE(ws.db->save_hashes(sample_hashes(1), {}));
  EXPECT_TRUE(fs::exists(ws.files.damaged));
  EXPECT_EQ(ws.db->load_ignore(), (StoredIgnore{"ign3", "*.old\n"}));
}

// The damaged file is kept to be looked into; a log left by an earlier rebuild would be read with it
// as its own, mixing that database's pages into this one's.
TEST(Recovery, ALaterRebuildWithoutALogTakesAwayTheLogOfTheEarlierDamagedFile) {
  Workspace ws;
  ws.fill();
  corrupt_table(ws.dir.db_path(), "hashes");
  {
    auto other = raw_connection(ws.dir.db_path());  // keeps state.db-wal, with a page of its own, in place
    exec(other, "INSERT INTO kv (key, value) VALUES ('first-damaged', 'x')");
    ASSERT_TRUE(ws.db->save_hashes(sample_hashes(1), {}));
  }
  ASSERT_TRUE(fs::exists(ws.files.damaged_wal));

  // This time no other connection holds the log: it goes when the live connection closes.
  corrupt_table(ws.dir.db_path(), "hashes");
  ASSERT_TRUE(ws.db->save_hashes(sample_hashes(1), {}));
  EXPECT_FALSE(fs::exists(ws.files.damaged_wal));
  auto damaged = raw_connection(ws.files.damaged);
  EXPECT_EQ(query(damaged, "SELECT count(*) FROM kv WHERE key = 'first-damaged'"), "0");
}

// Linking the folder to another project removes its state folder, and the id can come back for the
// next link, with a new database at the same path. A state still open from before (the service keeps
// one until its last holder lets it go) that meets its damaged file must not swap its rebuilt copy
// over the database now at that path.
TEST(Recovery, AStateWhoseFolderWasRemovedLeavesTheNextDatabaseOfItsIdAlone) {
  Workspace old;
  old.fill();
  corrupt_table(old.dir.db_path(), "hashes");
  fs::remove_all(old.dir.db_path().parent_path());
  auto next = open_db(old.dir.path());
  Changelist kept;
  kept.add.insert("new.txt");
  ASSERT_TRUE(next->save_changelist(sample_base(2), kept));
  ASSERT_TRUE(next->save_ignore("ign2", "*.bak\n"));

  auto saved = old.db->save_hashes(sample_hashes(1), {});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, StoreError::Kind::Io);
  EXPECT_EQ(saved.error().path, old.dir.db_path());
  EXPECT_FALSE(fs::exists(old.files.damaged));
  EXPECT_FALSE(fs::exists(old.files.rebuilt));

  // The next workspace's database is where it was, with its own state, and it goes on writing to it.
  ASSERT_TRUE(next->save_hashes(sample_hashes(3, "n/"), {}));
  auto conn = raw_connection(old.dir.db_path());
  EXPECT_NE(query(conn, "SELECT value FROM kv WHERE key = 'changelist'").find("new.txt"), std::string::npos);
  EXPECT_EQ(count_rows(conn, "base"), 2);
  EXPECT_EQ(count_rows(conn, "hashes"), 3);
  EXPECT_NE(query(conn, "SELECT value FROM kv WHERE key = 'ignore'").find("ign2"), std::string::npos);
}

TEST(Recovery, ReplacesTheDamagedFileOfAnEarlierRebuild) {
  Workspace ws;
  ws.fill();
  { std::ofstream(ws.files.damaged) << "from an earlier rebuild"; }
  corrupt_table(ws.dir.db_path(), "hashes");
  ASSERT_TRUE(ws.db->save_hashes(sample_hashes(1), {}));
  EXPECT_GT(fs::file_size(ws.files.damaged), 4096u);
}

TEST(Recovery, AWriteThatFindsNoDatabaseIsReportedWithoutARebuild) {
  Workspace ws;
  ws.fill();
  {
    auto conn = raw_connection(ws.dir.db_path());
    exec(conn, "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  {
    std::fstream file(ws.dir.db_path(), std::ios::in | std::ios::out | std::ios::binary);
    file.write("definitely not SQLite", 21);
  }
  auto saved = ws.db->save_hashes(sample_hashes(1), {});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, StoreError::Kind::Corrupt);
  EXPECT_FALSE(fs::exists(ws.files.damaged));
  EXPECT_FALSE(ws.db->full_server_rewrite());
}

TEST(Recovery, AMirrorWithoutChangelistAndAnUnreadableIgnoreValueAreCarriedAsTheyAre) {
  TempDir dir;
  auto db = open_db(dir.path());
  {
    auto conn = raw_connection(dir.db_path());
    exec(conn, "INSERT INTO kv (key, value) VALUES ('ignore', 'not json {')");
    exec(conn, "INSERT INTO base (path, revision, hash) VALUES ('a', 1, 'h')");
  }
  ASSERT_TRUE(db->save_hashes(sample_hashes(200), {}));
  corrupt_table(dir.db_path(), "hashes");
  // The mirror was never loaded: the rebuild reads base and changelist from the damaged file first.
  ASSERT_TRUE(db->save_hashes(sample_hashes(1), {}));
  auto conn = raw_connection(dir.db_path());
  EXPECT_EQ(query(conn, "SELECT count(*) FROM kv WHERE key = 'changelist'"), "0");
  EXPECT_EQ(query(conn, "SELECT value FROM kv WHERE key = 'ignore'"), "not json {");
  EXPECT_EQ(query(conn, "SELECT path || revision || hash FROM base"), "a1h");
}

TEST(Recovery, NothingToSalvageLeavesEveryFileAlone) {
  TempDir dir;
  auto db = open_db(dir.path());
  ASSERT_TRUE(db->save_hashes(sample_hashes(200), {}));
  {
    auto conn = raw_connection(dir.db_path());
    for (int i = 0; i < 200; ++i) {
      exec(conn, "INSERT INTO base (path, revision, hash) VALUES ('b" + std::to_string(i) + "', 1, 'h')");
    }
  }
  corrupt_table(dir.db_path(), "base");
  corrupt_table(dir.db_path(), "hashes");
  auto saved = db->save_hashes(sample_hashes(1), {});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, StoreError::Kind::Corrupt);
  EXPECT_EQ(saved.error().path, dir.db_path());
  EXPECT_FALSE(fs::exists(DbFiles(dir.db_path()).damaged));
  EXPECT_FALSE(fs::exists(DbFiles(dir.db_path()).rebuilt));
}

// The swap fails after state.db was set aside: it comes back, so nothing is lost and the next open
// does not start from an empty database.
TEST(Recovery, AFailedSwapPutsTheDamagedFileBack) {
  Workspace ws;
  ws.fill();
  corrupt_table(ws.dir.db_path(), "hashes");
  auto other = raw_connection(ws.dir.db_path());  // keeps state.db-wal in place
  exec(other, "SELECT count(*) FROM kv");
  // Renaming the log over a non-empty folder fails.
  fs::create_directories(ws.files.damaged_wal / "x");

  auto saved = ws.db->save_hashes(sample_hashes(1), {});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, StoreError::Kind::Io);
  EXPECT_EQ(saved.error().path, ws.dir.db_path());
  EXPECT_TRUE(fs::exists(ws.dir.db_path()));
  EXPECT_FALSE(fs::exists(ws.files.damaged));
  EXPECT_TRUE(fs::exists(ws.files.wal));

  // The workspace goes on with the damaged file, whose changelist is still there.
  other = sqlite::Connection{};
  ws.db.reset();
  auto state = open_db(ws.dir.path())->load_state();
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(state->changelist, sample_changelist());
  EXPECT_EQ(*state->base, sample_base(40));
}

// The rebuilt file is in place but can't be opened, and the log can't go back either (a folder took its
// name): the damaged file stays set aside beside the rebuilt one, and no empty state.db is made in their
// place, so the next open adopts the rebuilt file with every base row.
TEST(Recovery, AFailedPutBackMakesNoEmptyDatabase) {
  Workspace ws;
  ws.fill();
  corrupt_table(ws.dir.db_path(), "hashes");
  auto other = raw_connection(ws.dir.db_path());  // keeps state.db-wal in place, so it is moved aside
  exec(other, "SELECT count(*) FROM kv");
  const DbFiles files = ws.files;
  platform::set_folder_sync_observer([&files](const fs::path& folder) {
    // Once the swap is made: a folder where the log would be opened and put back.
    if (folder == files.db.parent_path() && fs::exists(files.damaged_wal) && !fs::exists(files.wal))
      fs::create_directories(files.wal / "x");
  });
  auto saved = ws.db->save_hashes(sample_hashes(1), {});
  platform::set_folder_sync_observer({});
  ASSERT_FALSE(saved);
  EXPECT_FALSE(fs::exists(ws.dir.db_path()));
  EXPECT_TRUE(fs::exists(ws.files.damaged));
  EXPECT_TRUE(fs::exists(ws.files.damaged_wal));
  EXPECT_TRUE(fs::exists(ws.files.rebuilt));

  // With the folder gone the workspace opens again with its base.
  other = sqlite::Connection{};
  ws.db.reset();
  fs::remove_all(ws.files.wal);
  auto state = open_db(ws.dir.path())->load_state();
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(state->changelist, sample_changelist());
  EXPECT_EQ(*state->base, sample_base(40));
  EXPECT_TRUE(fs::exists(ws.files.damaged));
}

// What the workspace folder held each time it was flushed.
struct FlushRecord {
  explicit FlushRecord(const Workspace& ws) : files(ws.files) {
    platform::set_folder_sync_observer([this](const fs::path& folder) {
      if (folder == files.db.parent_path())
        seen.push_back({fs::exists(files.db), fs::exists(files.damaged), fs::exists(files.rebuilt)});
    });
  }
  ~FlushRecord() { platform::set_folder_sync_observer({}); }
  struct Seen {
    bool db, damaged, rebuilt;
  };
  DbFiles files;
  std::vector<Seen> seen;
};

TEST(Recovery, TheRenamesOfARebuildAreFlushedBeforeTheNewFileIsUsed) {
  Workspace ws;
  ws.fill();
  FlushRecord record(ws);
  ASSERT_TRUE(ws.db->rebuild(sqlite::Failure{sqlite::kCorrupt, "test"}));
  // One flush at least, made once the damaged file was set aside and the rebuilt one put in its place.
  ASSERT_FALSE(record.seen.empty());
  EXPECT_TRUE(record.seen.front().db);
  EXPECT_TRUE(record.seen.front().damaged);
  EXPECT_FALSE(record.seen.front().rebuilt);
}

TEST(Recovery, OpenAdoptsARebuiltFileLeftWithoutItsDatabase) {
  Workspace ws;
  ws.fill();
  ws.db.reset();
  // As a rebuild interrupted between setting state.db aside and putting the new file in place.
  fs::rename(ws.dir.db_path(), ws.files.rebuilt);
  { std::ofstream(ws.files.wal) << "a log of the damaged database"; }

  std::optional<FlushRecord> record(std::in_place, ws);
  auto state = open_db(ws.dir.path())->load_state();
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(state->changelist, sample_changelist());
  EXPECT_EQ(*state->base, sample_base(40));
  EXPECT_FALSE(fs::exists(ws.files.rebuilt));
  EXPECT_TRUE(fs::exists(ws.files.damaged_wal));
  // The adoption's rename was flushed.
  ASSERT_FALSE(record->seen.empty());
  EXPECT_TRUE(record->seen.front().db);
  EXPECT_FALSE(record->seen.front().rebuilt);
}

// A server-view write that started before a rebuild finished must not leave a partial view that looks
// current: it decides between targeted and full once it holds the connection.
TEST(Recovery, AServerViewWriteWaitingOnARebuildRewritesInFull) {
  TempDir dir;
  auto db = open_db(dir.path());
  ASSERT_TRUE(db->save_changelist(sample_base(50000), {}));  // a rebuild that takes a while
  ASSERT_TRUE(db->apply_server_state(sample_view(50), nullptr));

  const DbFiles files(dir.db_path());
  std::atomic<bool> rebuilt{false};
  std::thread rebuild([&] {
    EXPECT_TRUE(db->rebuild(sqlite::Failure{sqlite::kCorrupt, "test"}));
    rebuilt = true;
  });
  // Until the rebuild is under way (a slow machine may even see it finished first).
  while (!fs::exists(files.rebuilt) && !rebuilt) std::this_thread::yield();
  const DirtyPaths dirty{"srv/f7"};
  auto written = db->apply_server_state(sample_view(50), &dirty);
  rebuild.join();
  ASSERT_TRUE(written) << written.error().text();

  auto conn = raw_connection(dir.db_path());
  EXPECT_EQ(count_rows(conn, "server_files"), 50);
  EXPECT_EQ(count_rows(conn, "locks"), 1);
  EXPECT_FALSE(db->full_server_rewrite());
}

}  // namespace
}  // namespace norvane::local_db
