// Two processes writing one workspace's state database at the same time.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "local_db/files.h"
#include "local_db/local_db.h"
#include "local_db/testutil.h"

namespace norvane::local_db {
namespace {

using namespace testing;

constexpr int kWrites = 150;

// Each round writes one content id, one base row (with the whole base so far) and one server-view
// path, each in its own transaction. Returns false at the first failed write.
bool write_rounds(StateDb& db, std::string_view who) {
  BaseMap base;
  for (int i = 0; i < kWrites; ++i) {
    const std::string path = std::string(who) + "/" + std::to_string(i);
    if (!db.save_hashes({{path, {"h", i, i, true}}}, {})) return false;
    base.emplace(path, BaseEntry{i, "h"});
    if (!db.save_changelist(base, {})) return false;
    ServerView view;
    view.files = std::make_shared<const ServerFiles>(ServerFiles{{path, {"h", 1, 1}}});
    view.cursor = i;
    const DirtyPaths dirty{path};
    if (!db.apply_server_state(view, &dirty)) return false;
  }
  return true;
}

TEST(TwoProcesses, WriteTheSameDatabaseAtOnceWithoutLosingAWrite) {
  TempDir dir;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The second process opens its own connection and starts when told to.
    ::close(go[1]);
    auto db = StateDb::open(dir.path(), kWorkspaceId);
    char byte = 0;
    const bool ok = db && ::read(go[0], &byte, 1) == 1 && write_rounds(**db, "child");
    ::_exit(ok ? 0 : 1);
  }
  ::close(go[0]);
  auto db = open_db(dir.path());
  ASSERT_TRUE(db);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ::close(go[1]);
  const bool parent_ok = write_rounds(*db, "parent");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(parent_ok);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  db.reset();
  auto reopened = open_db(dir.path());
  EXPECT_EQ(reopened->load_hashes().size(), 2u * kWrites);
  auto state = reopened->load_state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->base->size(), 2u * kWrites);
  auto view = reopened->load_server_view();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->files->size(), 2u * kWrites);
}

// Two processes meet the same damage at once. The second tries its own rebuild in the very moment in
// which the first, refused the swap because the second has the database open, holds no lock (flock
// turns a shared lock exclusive by letting it go first). The second must be refused too: swapping the
// files then would leave the first writing, and answering success, into the file set aside.
TEST(TwoProcesses, RebuildingOneDamagedDatabaseAtOnceLosesNoWrite) {
  TempDir dir;
  {
    auto db = open_db(dir.path());
    HashUpserts many;
    for (int i = 0; i < 300; ++i) many.emplace_back("h/" + std::to_string(i), CachedHash{std::string(64, 'c'), i, i});
    ASSERT_TRUE(db->save_hashes(many, {}));
    ASSERT_TRUE(db->save_changelist(sample_base(40), sample_changelist()));
  }
  int ready[2], go[2], answer[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(answer), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The other process: holds the database open, writes (and so rebuilds) when told to, says whether
    // that write went in, and keeps the database open until the end.
    ::close(go[1]);
    auto db = StateDb::open(dir.path(), kWorkspaceId);
    char byte = db ? 'r' : 'x';
    (void)::write(ready[1], &byte, 1);
    if (!db || ::read(go[0], &byte, 1) != 1) ::_exit(1);
    byte = (*db)->save_hashes({{"child", CachedHash{std::string(64, 'd'), 1, 1}}}, {}) ? 'w' : 'n';
    (void)::write(answer[1], &byte, 1);
    while (::read(go[0], &byte, 1) > 0) {}
    ::_exit(0);
  }
  ::close(go[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'r');
  auto db = open_db(dir.path());
  corrupt_table(dir.db_path(), "hashes");

  char theirs = 0;
  set_swap_refused_observer([&] {
    if (theirs != 0) return;
    (void)::write(go[1], "g", 1);
    if (::read(answer[0], &theirs, 1) != 1) theirs = '?';
  });
  auto saved = db->save_hashes({{"parent", CachedHash{std::string(64, 'e'), 1, 1}}}, {});
  set_swap_refused_observer({});
  EXPECT_FALSE(saved);  // the other process has it open
  EXPECT_EQ(theirs, 'n') << "the other process rebuilt the database while this one had it open";
  // What this process writes now is acknowledged, and must be in state.db.
  ASSERT_TRUE(db->save_ignore("ign2", "*.bak\n"));
  EXPECT_FALSE(fs::exists(DbFiles(dir.db_path()).damaged));

  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  db.reset();
  EXPECT_EQ(open_db(dir.path())->load_ignore(), (StoredIgnore{"ign2", "*.bak\n"}));
}

// Another opener (a second connection, as another process would be) is halfway through preparing the
// same database when this open starts; it commits 300 ms later.
TEST(TwoProcesses, AnOpenMeetingAnotherOpenersPreparationWaitsForIt) {
  const std::string old_hashes =
      "DROP TABLE hashes; CREATE TABLE hashes (path TEXT PRIMARY KEY, size INTEGER NOT NULL, mtime_ns INTEGER NOT "
      "NULL, hash TEXT NOT NULL);";
  const struct {
    const char* what;
    std::string before;  // run first on the other connection
    std::string held;    // its transaction, still open when this open starts
  } cases[] = {
      // Switching the new file to WAL meets SQLITE_BUSY at once, without the busy handler.
      {"journal switch", "", "BEGIN IMMEDIATE; CREATE TABLE early (x);"},
      {"format marker", "PRAGMA journal_mode = WAL;" + std::string(kSchema),
       "BEGIN IMMEDIATE; INSERT INTO kv (key, value) VALUES ('format', '1');"},
      // Both find the settled column missing; the other adds it first ("duplicate column name").
      {"settled column", "PRAGMA journal_mode = WAL;" + std::string(kSchema) + old_hashes,
       "BEGIN IMMEDIATE; ALTER TABLE hashes ADD COLUMN settled INTEGER NOT NULL DEFAULT 1;"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::create_directories(dir.db_path().parent_path());
    auto other = raw_connection(dir.db_path());
    if (!c.before.empty()) exec(other, c.before);
    exec(other, c.held);
    std::thread commit([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      exec(other, "COMMIT");
    });
    auto db = StateDb::open(dir.path(), kWorkspaceId);
    commit.join();
    EXPECT_TRUE(db) << c.what << ": " << db.error().text();
  }
}

// Processes that open one workspace's database at the same moment, released together by closing a pipe.
// Answers how many of them failed.
int open_together(const fs::path& settings_dir, std::string_view id, int processes) {
  int go[2];
  if (::pipe(go) != 0) return processes;
  std::vector<pid_t> children;
  for (int i = 0; i < processes; ++i) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(go[1]);
      char byte = 0;
      (void)::read(go[0], &byte, 1);  // returns at the close
      auto db = StateDb::open(settings_dir, id);
      ::_exit(db ? 0 : 1);
    }
    children.push_back(child);
  }
  ::close(go[0]);
  ::close(go[1]);
  int failed = 0;
  for (const pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  return failed;
}

TEST(TwoProcesses, OpeningANewOrAnOldDatabaseAtOnceNeverFails) {
  TempDir dir;
  for (int round = 0; round < 8; ++round) {
    const std::string id = fmt::format("{:016x}", round);
    if (round % 2 == 1) {
      // A database from before the settled column: both openers run the migration.
      const fs::path db = dir.path() / "workspaces" / id / "state.db";
      fs::create_directories(db.parent_path());
      auto conn = raw_connection(db);
      exec(conn,
           "CREATE TABLE hashes (path TEXT PRIMARY KEY, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, hash "
           "TEXT NOT NULL)");
    }
    EXPECT_EQ(open_together(dir.path(), id, 3), 0) << "round " << round;
  }
}

}  // namespace
}  // namespace norvane::local_db
