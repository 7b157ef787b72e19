#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "local_db/testutil.h"
#include "platform/memory.h"
#include "scan/listings_ahead.h"
#include "store/client.h"
#include "workspace/testutil.h"
#include "workspace/workspace.h"

namespace norvane::workspace {
namespace {

namespace fs = std::filesystem;
using testing::FakeServer;
using testing::id_of;

class RefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = settings_.path() / "ws";
    fs::create_directories(root_);
    store_ = *store::Store::open(settings_.path() / "cfg");
    server_ = std::make_shared<FakeServer>();
    server_->view.loaded = true;
    ws_ = open("0123456789abcdef", server_);
  }

  std::shared_ptr<WorkspaceState> open(const std::string& id, std::shared_ptr<FakeServer> server,
                                       bool list_folders_ahead = false) {
    store::WorkspaceEntry entry{id, root_.string(), "http://127.0.0.1:1", "p1", "Project", "@me"};
    auto ws = local_db::open_workspace(
        store_, entry, [server](auto) { return server; }, list_folders_ahead);
    EXPECT_TRUE(ws.has_value());
    return *ws;
  }

  void write(const std::string& path, std::string_view bytes) {
    fs::create_directories((root_ / path).parent_path());
    std::ofstream(root_ / path, std::ios::binary) << bytes;
  }

  std::expected<std::shared_ptr<const StatesSnapshot>, WorkspaceError> refresh(
      WorkspaceState& ws, std::optional<PathSet> paths = std::nullopt, scan::ListingsAhead* listed = nullptr) {
    return async::block_on([](WorkspaceState& w, std::optional<PathSet> p, scan::ListingsAhead* l)
                               -> async::Task<std::expected<std::shared_ptr<const StatesSnapshot>, WorkspaceError>> {
      auto state = co_await lock_state(w);
      co_return co_await refresh_states(w, *state, std::move(p), l);
    }(ws, std::move(paths), listed));
  }
  auto refresh(std::optional<PathSet> paths = std::nullopt) { return refresh(*ws_, std::move(paths)); }

  local_db::testing::TempDir settings_;
  fs::path root_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<FakeServer> server_;
  std::shared_ptr<WorkspaceState> ws_;
};

TEST_F(RefreshTest, NeverLoadedViewAndUnreachableServerPublishesNothing) {
  server_->view.loaded = false;
  server_->tree_fails = true;
  auto r = refresh();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "server unreachable");
  EXPECT_EQ(ws_->last_refresh(), nullptr);
  server_->tree_fails = false;
  EXPECT_TRUE(refresh());
  EXPECT_EQ(server_->tree_calls, 2);
}

TEST_F(RefreshTest, WholeRefreshStatesAndBookkeepingReachTheDatabase) {
  server_->set_file("kept", id_of("k"));
  server_->set_file("gone", id_of("g"));
  write("kept", "k");
  write("new.txt", "n");
  {
    auto state = async::block_on(lock_state(*ws_));
    state->base = std::make_shared<const BaseMap>(BaseMap{{"kept", {1, id_of("k")}}, {"gone", {1, id_of("g")}}});
  }
  auto r = refresh();
  ASSERT_TRUE(r) << r.error().text();
  const auto& states = (*r)->comparison.states;
  EXPECT_EQ(states.at("new.txt"), FileState{NotAdded{}});
  EXPECT_EQ(states.at("gone"), FileState{MarkedForDelete{}});
  EXPECT_FALSE(states.contains("kept"));
  EXPECT_EQ(ws_->last_refresh(), *r);
  EXPECT_EQ((*r)->local.changelist.del, (PathSet{"gone"}));
  // Saved: a second opening of the workspace reads the delete back.
  auto again = open("0123456789abcdef", server_);
  EXPECT_EQ(again->local.changelist.del, (PathSet{"gone"}));
}

// Two server files of the same content: one moved with norvane and then renamed on disk, the other
// deleted on disk. The deleted one is found moved to the renamed file, and the recorded move, which
// lost its file, ends as a delete of its source: both old places stay in the changelist.
TEST_F(RefreshTest, ALostMoveAndADeletedFileOfTheSameContentKeepBothOldPlaces) {
  server_->set_file("a.png", id_of("same"));
  server_->set_file("x.png", id_of("same"));
  write("c.png", "same");
  {
    auto state = async::block_on(lock_state(*ws_));
    state->base =
        std::make_shared<const BaseMap>(BaseMap{{"a.png", {1, id_of("same")}}, {"x.png", {1, id_of("same")}}});
    state->changelist.moves["b.png"] = {"a.png", false};
  }
  auto r = refresh();
  ASSERT_TRUE(r) << r.error().text();
  const auto& cl = (*r)->local.changelist;
  using Moves = std::map<std::string, local_db::MoveEntry, std::less<>>;
  EXPECT_EQ(cl.moves, (Moves{{"c.png", {"x.png", true}}}));
  EXPECT_EQ(cl.del, (PathSet{"a.png"}));
  EXPECT_EQ((*r)->comparison.states.at("a.png"), FileState{MarkedForDelete{}});
}

// A move a.png -> b.png whose target the server came to hold too, with the same content (someone
// added a copy there; the base took it over while a.png stayed on the server), then renamed on disk
// to c.png. The server's b.png is found moved to c.png, which carries the recorded move's source
// along; the lost move has nothing left to follow. The server's b.png is the file gone: it is marked
// for delete, and a.png, now moved to c.png, is not marked for delete as well.
TEST_F(RefreshTest, ALostMoveWhoseTargetTheServerAlsoHoldsKeepsOneMoveAndOneDelete) {
  server_->set_file("a.png", id_of("same"));
  server_->set_file("b.png", id_of("same"));
  write("c.png", "same");
  {
    auto state = async::block_on(lock_state(*ws_));
    state->base =
        std::make_shared<const BaseMap>(BaseMap{{"a.png", {1, id_of("same")}}, {"b.png", {1, id_of("same")}}});
    state->changelist.moves["b.png"] = {"a.png", false};
  }
  auto r = refresh();
  ASSERT_TRUE(r) << r.error().text();
  const auto& cl = (*r)->local.changelist;
  using Moves = std::map<std::string, local_db::MoveEntry, std::less<>>;
  EXPECT_EQ(cl.moves, (Moves{{"c.png", {"a.png", false}}}));
  EXPECT_EQ(cl.del, (PathSet{"b.png"}));
  EXPECT_EQ((*r)->comparison.states.at("a.png"), FileState{MovedAway{"c.png"}});
  EXPECT_EQ((*r)->comparison.states.at("b.png"), FileState{MarkedForDelete{}});
}

// A chain of recorded moves x -> w and y -> x, then w renamed on disk (or deleted). The file at x is
// y's, not x's back again: the move away from x follows its file, or ends as a delete of the
// server's x, which the next refresh keeps. A source that holds its own file again is back.
TEST_F(RefreshTest, ALostMoveWhoseSourceAnotherMoveFilledIsNotBack) {
  using Moves = std::map<std::string, local_db::MoveEntry, std::less<>>;
  struct Case {
    std::string name;
    std::map<std::string, std::string> disk;
    Moves moves;
    Moves moves_after;
    PathSet del_after;
    FileStates states_after;
    Moves moves_before = {{"b", {"a", false}}};
    std::vector<std::string> more_on_server = {};  // held by server and base with a's content
  };
  const std::vector<Case> cases = {
      {"renamed on",
       {{"x", "Y"}, {"z", "X"}},
       {{"w", {"x", false}}, {"x", {"y", false}}},
       {{"x", {"y", false}}, {"z", {"x", false}}},
       {},
       {{"x", FileState{MovedHere{"y", false, std::nullopt}}},
        {"y", FileState{MovedAway{"x"}}},
        {"z", FileState{MovedHere{"x", false, std::nullopt}}}}},
      {"deleted",
       {{"x", "Y"}},
       {{"w", {"x", false}}, {"x", {"y", false}}},
       {{"x", {"y", false}}},
       {"x"},
       {{"x", FileState{MovedHere{"y", false, std::nullopt}}}, {"y", FileState{MovedAway{"x"}}}}},
      {"back in place", {{"x", "X"}, {"y", "Y"}}, {{"w", {"x", false}}}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t index = &c - cases.data();
    root_ = settings_.path() / ("chain" + std::to_string(index));
    fs::create_directories(root_);
    server_ = std::make_shared<FakeServer>();
    server_->view.loaded = true;
    server_->set_file("x", id_of("X"));
    server_->set_file("y", id_of("Y"));
    for (const auto& [path, bytes] : c.disk) write(path, bytes);
    auto ws = open(std::string(16, static_cast<char>('a' + index)), server_);
    {
      auto state = async::block_on(lock_state(*ws));
      state->base = std::make_shared<const BaseMap>(BaseMap{{"x", {1, id_of("X")}}, {"y", {1, id_of("Y")}}});
      state->changelist.moves = c.moves;
    }
    for (int pass = 0; pass < 2; ++pass) {
      auto r = refresh(*ws);
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ((*r)->local.changelist.moves, c.moves_after) << "pass " << pass;
      EXPECT_EQ((*r)->local.changelist.del, c.del_after) << "pass " << pass;
      EXPECT_EQ((*r)->comparison.states, c.states_after) << "pass " << pass;
    }
  }
}

// A file renamed on disk (the move is detected), then deleted on the server by someone else and
// deleted here too: the lost move has nothing to delete any more and ends with no delete, in a
// partial refresh as in a whole one.
TEST_F(RefreshTest, ALostMoveWhoseSourceTheServerDroppedEndsWithNoDelete) {
  server_->set_file("a", id_of("A"));
  write("k", "A");
  {
    auto state = async::block_on(lock_state(*ws_));
    state->base = std::make_shared<const BaseMap>(BaseMap{{"a", {1, id_of("A")}}});
  }
  auto r = refresh();
  ASSERT_TRUE(r) << r.error().text();
  using Moves = std::map<std::string, local_db::MoveEntry, std::less<>>;
  ASSERT_EQ((*r)->local.changelist.moves, (Moves{{"k", {"a", true}}}));
  server_->remove_file("a");
  fs::remove(root_ / "k");
  for (std::optional<PathSet> paths : {std::optional<PathSet>(PathSet{"k"}), std::optional<PathSet>()}) {
    SCOPED_TRACE(paths ? "partial" : "whole");
    r = refresh(paths);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ((*r)->local.changelist.moves, Moves{});
    EXPECT_EQ((*r)->local.changelist.del, PathSet{});
    EXPECT_EQ((*r)->comparison.states, FileStates{});
    EXPECT_FALSE((*r)->local.base->contains("a"));
  }
  // A new file someone adds at that place later is theirs, not a file of ours gone from disk.
  server_->set_file("a", id_of("A2"), 2);
  r = refresh();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)->local.changelist.del, PathSet{});
  EXPECT_NE((*r)->comparison.states.count("a") ? (*r)->comparison.states.at("a") : FileState{},
            FileState{MarkedForDelete{}});
}

// A whole refresh's files keep the base's path text for the paths it holds, and the refresh says it
// freed memory (the walk's listings); a partial refresh does neither.
TEST_F(RefreshTest, WholeRefreshSharesTheBasePathsAndSaysItFreedMemory) {
  int freed = 0;
  platform::on_memory_freed([&] { ++freed; });
  server_->set_file("kept", id_of("k"));
  write("kept", "k");
  write("new.txt", "n");
  {
    auto state = async::block_on(lock_state(*ws_));
    state->base = std::make_shared<const BaseMap>(BaseMap{{"kept", {1, id_of("k")}}});
  }
  auto whole = refresh();
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(freed, 1);
  const LocalFiles& files = (*whole)->scan->files;
  EXPECT_EQ(files.find("kept")->first.data(), (*whole)->local.base->find("kept")->first.data());
  EXPECT_EQ(files.at("new.txt").hash, id_of("n"));
  write("kept", "kk");
  auto partial = refresh(PathSet{"kept"});
  ASSERT_TRUE(partial) << partial.error().text();
  EXPECT_EQ(freed, 1);
  EXPECT_EQ((*partial)->scan->files.at("kept").hash, id_of("kk"));
  platform::on_memory_freed({});
}

TEST_F(RefreshTest, IgnoreRulesFromTheServerOrTheMatchingLocalFile) {
  const std::string text = "*.log\n\xff\n";
  server_->set_file("ignore.txt", id_of(text));
  server_->contents[id_of(text)] = text;
  write("a.log", "x");
  write("b.txt", "y");
  auto r = refresh();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE((*r)->comparison.states.contains("a.log"));
  auto stored = ws_->db->load_ignore();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->id, id_of(text));
  EXPECT_EQ(stored->text, "*.log\n\xef\xbf\xbd\n");

  // A new version that cannot be fetched: the local file is used only when it has that very id.
  const std::string next = "*.txt\n";
  server_->set_file("ignore.txt", id_of(next));
  write("ignore.txt", "*.other\n");
  auto failed = refresh();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "fetch failed");
  EXPECT_EQ(ws_->ignore_slot.content_id, id_of(text));
  write("ignore.txt", next);
  r = refresh();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE((*r)->comparison.states.contains("b.txt"));
  EXPECT_EQ(ws_->db->load_ignore()->text, next);

  // Removed on the server: nothing is ignored, the stored pair stays.
  server_->remove_file("ignore.txt");
  r = refresh();
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)->comparison.states.contains("b.txt"));
  EXPECT_FALSE(ws_->ignore_slot.content_id);
  EXPECT_EQ(ws_->db->load_ignore()->text, next);
}

// The local copy is read once: the id is checked on the very bytes that are stored, so another
// program rewriting the file between its read and the check can neither get text stored under an
// id it doesn't have nor get the text that has the id turned away.
TEST_F(RefreshTest, LocalIgnoreFileChangingWhileItIsRead) {
  const std::string wanted = "*.a\n";
  const std::string other = "*.b\n";
  server_->set_file("ignore.txt", id_of(wanted));  // not served: the local copy is the only source
  struct Case {
    std::string read, rewritten;
    bool stored;
  };
  for (const Case& c : {Case{other, wanted, false}, Case{wanted, other, true}}) {
    SCOPED_TRACE(c.read);
    write("ignore.txt", c.read);
    int rewrites = 0;
    ws_->after_local_ignore_read = [&] {
      ++rewrites;
      write("ignore.txt.new", c.rewritten);
      fs::rename(root_ / "ignore.txt.new", root_ / "ignore.txt");
    };
    ws_->ignore_slot.content_id.reset();
    auto r = refresh();
    EXPECT_EQ(rewrites, 1);
    EXPECT_EQ(r.has_value(), c.stored);
    auto saved = ws_->db->load_ignore();
    ASSERT_EQ(saved.has_value(), c.stored);
    if (saved) {
      EXPECT_EQ(saved->id, id_of(wanted));
      EXPECT_EQ(saved->text, wanted);
    }
  }
}

TEST_F(RefreshTest, LocalIgnoreFileAtTheSizeLimit) {
  for (std::size_t size : {std::size_t(kIgnoreLimit), std::size_t(kIgnoreLimit + 1)}) {
    std::string text(size, '#');
    server_->set_file("ignore.txt", id_of(text));
    write("ignore.txt", text);
    EXPECT_EQ(refresh().has_value(), size == kIgnoreLimit) << size;
  }
}

// A local ignore.txt larger than one chunk is known by the content id of its chunks, the id the server
// has for it.
TEST_F(RefreshTest, LocalIgnoreFileOfSeveralChunks) {
  std::string text = "*.log\n";
  std::mt19937 random(7);
  while (text.size() < 3 * 1024 * 1024) text += "# " + std::to_string(random()) + "\n";
  write("ignore.txt", text);
  write("a.log", "x");
  auto id = scan::content_id_of_file((root_ / "ignore.txt").string());
  ASSERT_TRUE(id);
  ASSERT_NE(*id, id_of(text)) << "the text should not be one chunk";
  server_->set_file("ignore.txt", *id);  // not served: the local copy is the only source
  auto r = refresh();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(ws_->ignore_slot.content_id, *id);
  EXPECT_FALSE((*r)->comparison.states.contains("a.log"));
  EXPECT_EQ(ws_->db->load_ignore()->text, text);
}

// A process about to end keeps its tables instead of freeing them: the cached ids kept still read, a
// refresh after it hashes afresh and sees a change, and the stored ids stay for the next opening.
TEST_F(RefreshTest, TablesKeptToTheEndLeaveTheStoredCachedIdsAndLaterRefreshesRight) {
  server_->set_file("kept", id_of("k"));
  write("kept", "k");
  write("edited", "1");
  {
    auto state = async::block_on(lock_state(*ws_));
    state->base = std::make_shared<const BaseMap>(BaseMap{{"kept", {1, id_of("k")}}});
  }
  ASSERT_TRUE(refresh());
  const local_db::CachedHashRow* row = ws_->hashes->entries.find("kept");
  ASSERT_NE(row, nullptr);

  ws_->keep_tables_until_exit();
  EXPECT_EQ(row->hash, id_of("k"));  // the kept table is never freed
  write("edited", "22");
  auto after = refresh();
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_FALSE((*after)->comparison.states.contains("kept"));
  EXPECT_EQ((*after)->scan->files.at("edited").hash, id_of("22"));

  ws_.reset();
  auto again = open("0123456789abcdef", server_);
  ASSERT_NE(again->hashes->entries.find("kept"), nullptr);
  EXPECT_EQ(again->hashes->entries.find("kept")->hash, id_of("k"));
  ASSERT_NE(again->hashes->entries.find("edited"), nullptr);
  EXPECT_EQ(again->hashes->entries.find("edited")->hash, id_of("22"));
}

TEST_F(RefreshTest, PartialRefreshWithNothingNewReturnsThePreviousSnapshot) {
  write("a", "1");
  auto first = refresh();
  ASSERT_TRUE(first);
  auto second = refresh(PathSet{"a"});
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  write("a", "22");
  auto third = refresh(PathSet{"a"});
  ASSERT_TRUE(third);
  EXPECT_NE(*third, *first);
  EXPECT_EQ((*third)->scan->files.at("a").hash, id_of("22"));
}

// A whole refresh of an unchanged tree keeps the comparison it had; a change of any input is seen.
TEST_F(RefreshTest, WholeRefreshOfAnUnchangedTreeSeesEachChangedInput) {
  server_->set_file("a", id_of("a"));
  server_->set_file("b", id_of("b"));
  write("a", "a");
  write("b", "b");
  {
    auto state = async::block_on(lock_state(*ws_));
    state->base = std::make_shared<const BaseMap>(BaseMap{{"a", {1, id_of("a")}}, {"b", {1, id_of("b")}}});
  }
  auto first = refresh();
  ASSERT_TRUE(first);
  EXPECT_TRUE((*first)->comparison.states.empty());
  auto same = refresh();
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)->comparison, (*first)->comparison);

  server_->set_file("a", id_of("a2"), 2);  // a new server file list
  auto outdated = refresh();
  ASSERT_TRUE(outdated);
  EXPECT_EQ((*outdated)->comparison.states.at("a"), (FileState{Outdated{2, false}}));

  server_->view.locks["b"] = {"@other", "Other", "dev-9", "Their device"};
  auto locked = refresh();
  ASSERT_TRUE(locked);
  EXPECT_EQ((*locked)->comparison.states.at("b"), (FileState{LockedByOther{"@other", "Other"}}));

  write("c", "c");
  auto added = refresh();
  ASSERT_TRUE(added);
  EXPECT_EQ((*added)->comparison.states.at("c"), FileState{NotAdded{}});

  {
    auto state = async::block_on(lock_state(*ws_));
    state->changelist.add.insert("c");
  }
  auto marked = refresh();
  ASSERT_TRUE(marked);
  EXPECT_EQ((*marked)->comparison.states.at("c"), FileState{MarkedForAdd{}});
}

TEST_F(RefreshTest, TouchedPathsStayWhenTheRefreshFailsAfterTheScan) {
  server_->set_file("gone", id_of("g"));
  {
    auto state = async::block_on(lock_state(*ws_));
    state->base = std::make_shared<const BaseMap>(BaseMap{{"gone", {1, id_of("g")}}});
  }
  note_touched_paths(*ws_, {"gone"});
  // Saving the changelist fails.
  auto conn = local_db::testing::raw_connection(ws_->db->db_path());
  local_db::testing::exec(conn,
                          "CREATE TRIGGER refuse BEFORE INSERT ON kv BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                          "CREATE TRIGGER refuse2 BEFORE UPDATE ON kv BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto r = refresh();
  ASSERT_FALSE(r);
  EXPECT_EQ(ws_->last_refresh(), nullptr);
  EXPECT_TRUE(ws_->touched_paths.contains("gone"));
  local_db::testing::exec(conn, "DROP TRIGGER refuse; DROP TRIGGER refuse2;");
  ASSERT_TRUE(refresh());
  EXPECT_TRUE(ws_->touched_paths.empty());
}

// A refresh whose save is refused fails and publishes nothing, and so does every later one until a save
// goes through, even one that finds nothing new: the changes it settled (a detected move, a base taken
// over from the server) stay due and reach the database with the next refresh that can save.
TEST_F(RefreshTest, ChangesOfARefreshWhoseSaveFailedAreSavedByALaterOne) {
  struct Case {
    const char* name;
    std::optional<PathSet> paths;
  };
  const Case cases[] = {{"whole refreshes", std::nullopt}, {"partial refreshes", PathSet{"a", "b", "c"}}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    write("a", "a");
    write("c", "c2");
    server_ = std::make_shared<FakeServer>();
    server_->view.loaded = true;
    server_->set_file("a", id_of("a"));
    server_->set_file("c", id_of("c2"), 2);
    const std::string id = "00000000000000b" + std::to_string(n++);
    ws_ = open(id, server_);
    {
      auto state = async::block_on(lock_state(*ws_));
      state->base = std::make_shared<const BaseMap>(BaseMap{{"a", {1, id_of("a")}}, {"c", {1, id_of("c1")}}});
    }
    auto first = refresh();
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ((*first)->local.base->at("c").revision, 2);

    // The file is moved and the server has a new version of c that the local file already holds.
    fs::rename(root_ / "a", root_ / "b");
    server_->set_file("c", id_of("c3"), 3);
    write("c", "c3");
    auto conn = local_db::testing::raw_connection(ws_->db->db_path());
    local_db::testing::exec(conn,
                            "CREATE TRIGGER refuse BEFORE INSERT ON kv BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                            "CREATE TRIGGER refuse2 BEFORE UPDATE ON kv BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    auto refused = refresh(c.paths);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(std::holds_alternative<store::StoreError>(refused.error().v)) << refused.error().text();
    EXPECT_EQ(ws_->last_refresh(), *first);
    ASSERT_TRUE(ws_->local.changelist.moves.contains("b"));

    // Nothing new, and the save is still refused: still nothing published.
    auto again = refresh(c.paths);
    EXPECT_FALSE(again);
    EXPECT_EQ(ws_->last_refresh(), *first);

    // Nothing new, and the save goes through.
    local_db::testing::exec(conn, "DROP TRIGGER refuse; DROP TRIGGER refuse2;");
    auto saved = refresh(c.paths);
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(ws_->last_refresh(), *saved);
    EXPECT_EQ((*saved)->local.changelist.moves.at("b").from, "a");
    EXPECT_EQ((*saved)->local.base->at("c").revision, 3);

    // Another opening finds what was published; the moved file edited since is still the move.
    const std::shared_ptr<const StatesSnapshot> published = *saved;
    ws_.reset();
    auto reopened = open(id, server_);
    EXPECT_EQ(reopened->local.changelist, published->local.changelist);
    EXPECT_EQ(*reopened->local.base, *published->local.base);
    write("b", "edited");
    auto after = refresh(*reopened);
    ASSERT_TRUE(after) << after.error().text();
    const auto& moves = (*after)->local.changelist.moves;
    EXPECT_TRUE(moves.contains("b") && moves.at("b").from == "a");
    EXPECT_FALSE((*after)->local.changelist.del.contains("a"));
    EXPECT_FALSE((*after)->comparison.states.contains("c"));
  }
}

// A file written after the folders were listed ahead shows whether the refresh's walk took the listings.
TEST_F(RefreshTest, FoldersListedAheadServeOnlyTheFirstWholeRefreshOfAnUnwatchedUntouchedFolder) {
  struct Case {
    const char* name;
    bool claimed, touched, watched, refreshed_before, given_paths;
    bool listing_used;
  };
  const Case cases[] = {
      {"first whole refresh", true, false, false, false, false, true},
      {"the first refresh given paths, scanned whole", true, false, false, false, true, true},
      {"a path touched since the opening", true, true, false, false, false, false},
      {"the folder watched since the opening", true, false, true, false, false, false},
      {"a refresh before", true, false, false, true, false, false},
      {"left unclaimed in the workspace", false, false, false, false, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    write("a/listed.txt", "l");
    auto ws = open("00000000000000a" + std::to_string(n++), server_, true);
    auto ahead = ws->listings_ahead.load();
    ASSERT_NE(ahead, nullptr);
    while (ahead->folders_listed() < 2) std::this_thread::yield();  // the root and a
    ahead->stop();
    if (c.claimed) ws->listings_ahead.store(nullptr);
    if (c.refreshed_before) {
      ASSERT_TRUE(refresh(*ws));
    }
    write("a/later.txt", "w");
    if (c.touched) note_touched_paths(*ws, {"a/later.txt"});
    if (c.watched) ws->changes.started(nullptr);
    scan::ListingsAhead* listed = c.claimed ? ahead.get() : nullptr;
    auto r = c.given_paths ? refresh(*ws, PathSet{"a/listed.txt"}, listed) : refresh(*ws, std::nullopt, listed);
    ASSERT_TRUE(r);
    EXPECT_TRUE((*r)->scan->files.contains("a/listed.txt"));
    EXPECT_EQ((*r)->scan->files.contains("a/later.txt"), !c.listing_used);
    EXPECT_EQ(ws->listings_ahead.load(), nullptr) << "a refresh lets unclaimed listings go";
  }
}

TEST_F(RefreshTest, MovePairsAreBounded) {
  for (std::size_t held : {std::size_t(10000), std::size_t(10001)}) {
    ws_->move_pairs.clear();
    for (std::size_t i = 0; i < held; ++i) ws_->move_pairs["old" + std::to_string(i)] = "x";
    {
      auto state = async::block_on(lock_state(*ws_));
      state->changelist.moves["target" + std::to_string(held)] = {"source", false};
    }
    auto r = refresh();
    ASSERT_TRUE(r);
    EXPECT_EQ(ws_->move_pairs.size(), held == 10000 ? 10001u : 1u) << held;
  }
}

// Random edits of a small tree: a refresh for the changed paths gives what a whole refresh gives.
TEST_F(RefreshTest, PartialRefreshAgreesWithWholeRefresh) {
  const std::vector<std::string> pool = {"a",     "b",        "d/x",      "d/y", "d/e/z", "f",
                                         "g/h/i", "tracked1", "tracked2", "t/3", "ab"};
  for (const std::string tracked : {"tracked1", "tracked2", "t/3"}) {
    server_->set_file(tracked, id_of(tracked));
    write(tracked, tracked);
  }
  {
    auto state = async::block_on(lock_state(*ws_));
    state->base = std::make_shared<const BaseMap>(BaseMap{
        {"tracked1", {1, id_of("tracked1")}}, {"tracked2", {1, id_of("tracked2")}}, {"t/3", {1, id_of("t/3")}}});
  }
  auto whole_server = std::make_shared<FakeServer>(*server_);
  auto whole = open("fedcba9876543210", whole_server);
  whole->local = ws_->local;
  ASSERT_TRUE(refresh());
  ASSERT_TRUE(refresh(*whole));

  std::mt19937 random(12345);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  for (int step = 0; step < 60; ++step) {
    PathSet changed;
    const int edits = 1 + static_cast<int>(pick(3));
    for (int e = 0; e < edits; ++e) {
      const std::string& path = pool[pick(pool.size())];
      switch (pick(4)) {
        case 0:
        case 1:
          if (fs::is_directory(root_ / path)) break;
          if (fs::is_regular_file((root_ / path).parent_path())) break;
          write(path, std::to_string(pick(5)));
          changed.insert(path);
          break;
        case 2:
          fs::remove(root_ / path);
          changed.insert(path);
          break;
        case 3: {
          const std::string& to = pool[pick(pool.size())];
          if (!fs::is_regular_file(root_ / path) || fs::exists(root_ / to) || to == path) break;
          std::error_code ec;
          fs::create_directories((root_ / to).parent_path(), ec);
          if (ec) break;
          fs::rename(root_ / path, root_ / to, ec);
          if (ec) break;
          changed.insert(path);
          changed.insert(to);
          break;
        }
      }
    }
    auto partial = refresh(changed);
    auto full = refresh(*whole);
    ASSERT_TRUE(partial && full);
    EXPECT_EQ((*partial)->scan->files, (*full)->scan->files) << "step " << step;
    EXPECT_EQ((*partial)->comparison, (*full)->comparison) << "step " << step;
    EXPECT_EQ((*partial)->local.changelist, (*full)->local.changelist) << "step " << step;
  }
}

// The same agreement over folders made, filled, renamed and removed, links and pipes, ignore rules
// (with and without a negated one) and files old enough for their cached ids to be trusted, each
// change given as a file watcher reports it: the path itself and every folder made on the way.
TEST_F(RefreshTest, PartialRefreshAgreesWithWholeRefreshOverFoldersLinksAndIgnoreRules) {
  for (const std::string rules : {"*.tmp\n!keep.tmp\nbuild/\n/top\n", "*.tmp\nbuild/\n/top\nd/e\n"}) {
    SCOPED_TRACE(rules);
    fs::remove_all(root_);
    fs::create_directories(root_);
    server_ = std::make_shared<FakeServer>();
    server_->view.loaded = true;
    server_->set_file("ignore.txt", id_of(rules));
    server_->contents[id_of(rules)] = rules;
    for (const std::string tracked : {"tracked1", "build/tracked2"}) {
      server_->set_file(tracked, id_of(tracked));
      write(tracked, tracked);
    }
    const std::string id = rules.find('!') != std::string::npos ? "1111111111111111" : "2222222222222222";
    ws_ = open(id, server_);
    {
      auto state = async::block_on(lock_state(*ws_));
      state->base = std::make_shared<const BaseMap>(
          BaseMap{{"tracked1", {1, id_of("tracked1")}}, {"build/tracked2", {1, id_of("build/tracked2")}}});
    }
    auto whole = open(id == "1111111111111111" ? "3333333333333333" : "4444444444444444",
                      std::make_shared<FakeServer>(*server_));
    whole->local = ws_->local;
    ASSERT_TRUE(refresh());
    ASSERT_TRUE(refresh(*whole));

    const fs::path outside = settings_.path() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "file") << "tracked1";
    const std::vector<std::string> pool = {"a",        "b.tmp",          "keep.tmp", "build/x", "build/y.tmp", "d/x",
                                           "d/e/z",    "d/build/q",      "top",      "top/in",  "src/top",     "g/h/i",
                                           "tracked1", "build/tracked2", "d"};
    std::mt19937 random(777);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    // The folders a path's parents add, outermost first, as a watcher reports their creation.
    auto made_parents = [&](const std::string& path, PathSet& changed) {
      for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (!fs::exists(fs::symlink_status(root_ / folder))) changed.insert(folder);
      }
    };
    for (int step = 0; step < 80; ++step) {
      PathSet changed;
      const int edits = 1 + static_cast<int>(pick(3));
      for (int e = 0; e < edits; ++e) {
        const std::string& path = pool[pick(pool.size())];
        const fs::path full = root_ / path;
        std::error_code ec;
        switch (pick(9)) {
          case 0:
          case 1: {
            if (fs::is_directory(fs::symlink_status(full))) break;
            PathSet parents;
            made_parents(path, parents);
            fs::create_directories(full.parent_path(), ec);
            if (ec) break;
            fs::remove(full, ec);
            std::ofstream(full, std::ios::binary) << std::to_string(pick(5));
            // Half the files are old enough to be settled.
            if (pick(2)) fs::last_write_time(full, fs::file_time_type::clock::now() - std::chrono::hours(1), ec);
            changed.insert(parents.begin(), parents.end());
            changed.insert(path);
            break;
          }
          case 2:
            fs::remove_all(full, ec);
            changed.insert(path);
            break;
          case 3: {
            const std::string& to = pool[pick(pool.size())];
            if (!fs::exists(fs::symlink_status(full)) || fs::exists(fs::symlink_status(root_ / to)) || to == path ||
                to.starts_with(path + "/"))
              break;
            PathSet parents;
            made_parents(to, parents);
            fs::create_directories((root_ / to).parent_path(), ec);
            if (ec) break;
            fs::rename(full, root_ / to, ec);
            if (ec) break;
            changed.insert(parents.begin(), parents.end());
            changed.insert(path);
            changed.insert(to);
            break;
          }
          case 4:
          case 5: {
            // A link to a folder or a file of the workspace, or a pipe.
            if (fs::exists(fs::symlink_status(full))) break;
            PathSet parents;
            made_parents(path, parents);
            fs::create_directories(full.parent_path(), ec);
            if (ec) break;
            if (pick(3) == 0) {
              if (::mkfifo(full.c_str(), 0600) != 0) break;
            } else {
              fs::create_symlink(pick(2) ? outside : outside / "file", full, ec);
              if (ec) break;
            }
            changed.insert(parents.begin(), parents.end());
            changed.insert(path);
            break;
          }
          case 7: {
            // Read-only and back, which leaves the time as it was.
            if (!fs::is_regular_file(fs::symlink_status(full))) break;
            fs::permissions(full, fs::perms::owner_write, pick(2) ? fs::perm_options::remove : fs::perm_options::add,
                            ec);
            changed.insert(path);
            break;
          }
          case 8: {
            // A name in decomposed form beside its composed spelling.
            const std::string name = pick(2) ? "d/e\xcc\x81" : "d/\xc3\xa9";
            if (fs::exists(fs::symlink_status(root_ / name))) break;
            if (fs::exists(fs::symlink_status(root_ / "d")) && !fs::is_directory(fs::symlink_status(root_ / "d")))
              break;
            PathSet parents;
            made_parents(name, parents);
            write(name, std::to_string(pick(3)));
            changed.insert(parents.begin(), parents.end());
            changed.insert(name);
            break;
          }
          case 6: {
            // A folder made and filled before anything looked at it.
            const std::string folder = "n" + std::to_string(pick(3));
            if (fs::exists(fs::symlink_status(root_ / folder))) break;
            write(folder + "/in/one", "1");
            write(folder + "/two.tmp", "2");
            changed.insert(folder);
            changed.insert(folder + "/in");
            changed.insert(folder + "/in/one");
            changed.insert(folder + "/two.tmp");
            break;
          }
        }
      }
      auto partial = refresh(changed);
      auto full = refresh(*whole);
      ASSERT_TRUE(partial && full);
      EXPECT_EQ((*partial)->scan->files, (*full)->scan->files) << "step " << step;
      EXPECT_EQ((*partial)->scan->folders, (*full)->scan->folders) << "step " << step;
      EXPECT_EQ((*partial)->scan->problems, (*full)->scan->problems) << "step " << step;
      EXPECT_EQ((*partial)->comparison, (*full)->comparison) << "step " << step;
      EXPECT_EQ((*partial)->local.changelist, (*full)->local.changelist) << "step " << step;
      if (HasFailure()) return;
    }
  }
}

// A move a -> b, then a new file added at a, then the moved file renamed on disk or deleted. The new
// file at a is not the moved one back: the move follows its file to its one new place and the add
// stays. With no such place (deleted, or two copies) the move is undone and the new file at a is an
// edit of the server's a.
TEST_F(RefreshTest, AMoveWhoseOldPlaceHoldsAnAddedFileFollowsItsFile) {
  using Moves = std::map<std::string, local_db::MoveEntry, std::less<>>;
  struct Case {
    std::string name;
    std::map<std::string, std::string> disk;
    Moves moves_after;
    PathSet add_after;
    FileStates states_after;
    Moves moves_before = {{"b", {"a", false}}};
    std::vector<std::string> more_on_server = {};  // held by server and base with a's content
  };
  const std::vector<Case> cases = {
      {"renamed on",
       {{"a", "N"}, {"c", "A"}},
       {{"c", {"a", false}}},
       {"a"},
       {{"a", FileState{MarkedForAdd{}}}, {"c", FileState{MovedHere{"a", false, std::nullopt}}}}},
      {"deleted", {{"a", "N"}}, {}, {}, {{"a", FileState{Modified{}}}}},
      {"two copies",
       {{"a", "N"}, {"c", "A"}, {"d", "A"}},
       {},
       {},
       {{"a", FileState{Modified{}}}, {"c", FileState{NotAdded{}}}, {"d", FileState{NotAdded{}}}}},
      // The one copy is taken by another file's move: the move is undone, never a delete of a.
      {"copy taken by a detected move",
       {{"a", "N"}, {"c", "A"}},
       {{"c", {"x", true}}},
       {},
       {{"a", FileState{Modified{}}},
        {"c", FileState{MovedHere{"x", true, std::nullopt}}},
        {"x", FileState{MovedAway{"c"}}}},
       {{"b", {"a", false}}},
       {"x"}},
      {"copy taken by another lost move",
       {{"a", "N"}, {"c", "A"}},
       {{"c", {"x", false}}},
       {},
       {{"a", FileState{Modified{}}},
        {"c", FileState{MovedHere{"x", false, std::nullopt}}},
        {"x", FileState{MovedAway{"c"}}}},
       {{"b", {"x", false}}, {"y", {"a", false}}},
       {"x"}},
      // The moved file put back by hand while still marked for add is the moved file back.
      {"put back", {{"a", "A"}, {"d", "A"}}, {}, {}, {{"d", FileState{NotAdded{}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t index = &c - cases.data();
    root_ = settings_.path() / ("added" + std::to_string(index));
    fs::create_directories(root_);
    server_ = std::make_shared<FakeServer>();
    server_->view.loaded = true;
    server_->set_file("a", id_of("A"));
    BaseMap base{{"a", {1, id_of("A")}}};
    for (const auto& path : c.more_on_server) {
      server_->set_file(path, id_of("A"));
      base.emplace(path, local_db::BaseEntry{1, id_of("A")});
    }
    for (const auto& [path, bytes] : c.disk) write(path, bytes);
    auto ws = open(std::string(16, static_cast<char>('k' + index)), server_);
    {
      auto state = async::block_on(lock_state(*ws));
      state->base = std::make_shared<const BaseMap>(std::move(base));
      state->changelist.moves = c.moves_before;
      state->changelist.add = {"a"};
    }
    for (int pass = 0; pass < 2; ++pass) {
      auto r = refresh(*ws);
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ((*r)->local.changelist.moves, c.moves_after) << "pass " << pass;
      EXPECT_EQ((*r)->local.changelist.add, c.add_after) << "pass " << pass;
      EXPECT_EQ((*r)->local.changelist.del, PathSet{}) << "pass " << pass;
      EXPECT_EQ((*r)->comparison.states, c.states_after) << "pass " << pass;
    }
  }
}

}  // namespace
}  // namespace norvane::workspace
