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
