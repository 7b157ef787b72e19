// Delete: the seven sort rules as a table, then the whole operation against the test server.
#include "ops/delete.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "ops/add.h"
#include "ops/checkout.h"
#include "ops/moves.h"
#include "ops/pull.h"
#include "ops/testutil.h"
#include "workspace/workspace.h"

namespace norvane::ops::delete_ {
namespace {

TEST(DeleteClassify, SevenRulesFirstOneWins) {
  local_db::ServerFiles server;
  for (const char* p : {"a.png", "Art/x.png", "Art/y.png", "Old/moved.png", "Old/kept.png", "src.png"})
    server.emplace(p, local_db::ServerFile{"h", 1, 1});
  scan::LocalFiles local;
  for (const char* p : {"new.png", "Scratch/one.txt", "Scratch/deep/two.txt", "dst.png", "Art/local-only.png"})
    local.emplace(p, scan::LocalFile{});
  local_db::Changelist cl;
  cl.moves.emplace("dst.png", local_db::MoveEntry{"src.png", false});
  cl.moves.emplace("Elsewhere/moved.png", local_db::MoveEntry{"Old/moved.png", false});

  struct Case {
    std::vector<std::string> named;
    std::expected<Targets, std::string> want;
  };
  const Case cases[] = {
      // 1: the source of a recorded move: its file lives at the new path
      {{"src.png"}, Targets{{"src.png"}, {}, {}, {"dst.png"}}},
      // 2: a server file
      {{"a.png"}, Targets{{"a.png"}, {}, {}, {}}},
      // 3: a server folder: its files, not those a move took away, nor local-only files in it
      {{"Art"}, Targets{{"Art/x.png", "Art/y.png"}, {"Art"}, {}, {}}},
      {{"Old"}, Targets{{"Old/kept.png"}, {"Old"}, {}, {}}},
      // 4: the new path of a recorded move
      {{"dst.png"}, Targets{{"src.png"}, {}, {}, {"dst.png"}}},
      // 6: a folder that exists only here
      {{"Scratch"}, Targets{{}, {}, {"Scratch"}, {}}},
      // sorted, each once
      {{"a.png", "Art/x.png", "a.png", "Art"}, Targets{{"Art/x.png", "Art/y.png", "a.png"}, {"Art"}, {}, {}}},
      // 5: a local file the server never had
      {{"a.png", "new.png"},
       std::unexpected(std::string("new.png was never submitted, so there's nothing to delete on the server; delete "
                                   "it as you would any other file."))},
      // 7: nowhere
      {{"ghost.png"}, std::unexpected(std::string("There's no ghost.png in this project, on the server or on disk."))},
      // a prefix of a name is no folder
      {{"Ar"}, std::unexpected(std::string("There's no Ar in this project, on the server or on disk."))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify(c.named, server, local, cl), c.want) << c.named.front();
  }
}

// Files the ignore rules leave out are on disk all the same: they were never submitted, and an ignored
// folder is no folder of the server's nor one to remove.
TEST(DeleteClassify, IgnoredFilesAndFoldersAreOnDiskNeverSubmitted) {
  local_db::ServerFiles server;
  server.emplace("a.png", local_db::ServerFile{"h", 1, 1});
  scan::LocalFiles local;
  local.emplace("Mixed/new.png", scan::LocalFile{});
  const IgnoredFiles ignored_files{{"junk.tmp", {}}, {"Cache/one.tmp", {}}, {"Mixed/two.tmp", {}}};
  const scan::PathSet ignored_folders{"Build", "Deep/Build"};
  const auto never = [](const std::string& path) {
    return std::unexpected(path +
                           " was never submitted, so there's nothing to delete on the server; delete it as you would "
                           "any other file.");
  };
  const struct {
    std::string named;
    std::expected<Targets, std::string> want;
  } cases[] = {
      {"junk.tmp", never("junk.tmp")},
      {"Cache", never("Cache")},
      {"Build", never("Build")},
      {"Deep", never("Deep")},
      // a folder with files of the project's own still goes whole
      {"Mixed", Targets{{}, {}, {"Mixed"}, {}}},
      {"ghost.tmp", std::unexpected(std::string("There's no ghost.tmp in this project, on the server or on disk."))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify({c.named}, server, local, local_db::Changelist{}, ignored_files, ignored_folders), c.want)
        << c.named;
  }
}

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Scenario;

class DeleteScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s.start());
    s.commit({{"a.txt", "alpha"}, {"b.txt", "beta"}, {"c.txt", "gamma"}, {"d/x.txt", "x"}, {"d/y.txt", "y"}});
    auto pulled = async::block_on(pull::pull(*s.ws, {}, false));
    ASSERT_TRUE(pulled) << pulled.error().text();
  }
  OpResult<FileCounts> run(std::vector<std::string> paths) {
    return async::block_on(delete_paths(*s.ws, std::move(paths)));
  }
  nlohmann::json stored() const { return nlohmann::json::parse(s.stored_changelist()); }
  Scenario s;
};

TEST_F(DeleteScenario, AServerFolderMarksItsFilesAndLocalOnlyFilesStay) {
  s.write("d/local.txt", "only here");
  auto r = run({"d", "a.txt", "a.txt"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (FileCounts{{"a.txt", "d/x.txt", "d/y.txt"}, {"d"}}));
  EXPECT_FALSE(s.read("a.txt"));
  EXPECT_FALSE(s.read("d/x.txt"));
  EXPECT_EQ(s.read("d/local.txt"), "only here");
  auto cl = stored();
  EXPECT_EQ(cl["del"], nlohmann::json({"a.txt", "d/x.txt", "d/y.txt"}));
  EXPECT_EQ(cl["delFolders"], nlohmann::json({"d"}));
}

// Files put back in a deleted folder are no longer deleted; once none under it is, the folder isn't either.
TEST_F(DeleteScenario, AFolderWhoseFilesAllCameBackIsNoLongerMarked) {
  auto refresh = [&] {
    auto guard = async::block_on(workspace::lock_state(*s.ws));
    ASSERT_TRUE(async::block_on(workspace::refresh_states(*s.ws, *guard, std::nullopt)));
  };
  ASSERT_TRUE(run({"d"}));
  s.write("d/x.txt", "x");
  refresh();
  EXPECT_EQ(stored()["del"], nlohmann::json({"d/y.txt"}));
  EXPECT_EQ(stored()["delFolders"], nlohmann::json({"d"}));  // d/y.txt is still deleted
  s.write("d/y.txt", "y");
  refresh();
  EXPECT_EQ(s.stored_changelist(), R"({"add":[],"del":[],"delFolders":[],"moves":{}})");
  auto moved = async::block_on(moves::move_paths(*s.ws, {"a.txt"}, "d/a.txt", false));
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(s.read("d/a.txt"), "alpha");
}

TEST_F(DeleteScenario, AFolderOnlyHereGoesWithTheAddsAndMovesInside) {
  s.write("new/n.txt", "new");
  ASSERT_TRUE(async::block_on(add::add(*s.ws, {"new/n.txt"})));
  auto moved = async::block_on(moves::move_paths(*s.ws, {"b.txt"}, "new/b.txt", false));
  ASSERT_TRUE(moved) << moved.error().text();
  auto r = run({"new"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (FileCounts{{}, {"new"}}));
  EXPECT_FALSE(std::filesystem::exists(s.root / "new"));
  EXPECT_EQ(s.stored_changelist(), R"({"add":[],"del":["b.txt"],"delFolders":[],"moves":{}})");
}

// Either end of a recorded move deletes the file at its new path and marks the old one.
TEST_F(DeleteScenario, EitherEndOfAMoveDeletesTheMovedFile) {
  for (const auto& [file, named] : {std::pair{"a.txt", "a.txt"}, std::pair{"b.txt", "moved/b.txt"}}) {
    SCOPED_TRACE(named);
    auto moved = async::block_on(moves::move_paths(*s.ws, {file}, std::string("moved/") + file, false));
    ASSERT_TRUE(moved) << moved.error().text();
    auto r = run({named});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, (FileCounts{{file}, {}}));
    EXPECT_FALSE(std::filesystem::exists(s.root / "moved"));  // its emptied folder goes too
  }
  EXPECT_EQ(s.stored_changelist(), R"({"add":[],"del":["a.txt","b.txt"],"delFolders":[],"moves":{}})");
}

// A new file added at the old place of a move stays, but can't be added there once the move is deleted:
// the server still has that path, so the next submit would be refused. It is left an edit of that path.
TEST_F(DeleteScenario, DeletingAMoveDropsTheAddOfANewFileAtItsOldPlace) {
  const struct {
    const char* file;
    const char* to;
    const char* named;  // the move's new path, its old path, or the folder only here that holds it
  } cases[] = {{"a.txt", "moved-a/a.txt", "moved-a/a.txt"},
               {"b.txt", "moved-b/b.txt", "b.txt"},
               {"c.txt", "moved-c/c.txt", "moved-c"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    const std::string to = c.to;
    auto moved = async::block_on(moves::move_paths(*s.ws, {c.file}, to, false));
    ASSERT_TRUE(moved) << moved.error().text();
    s.write(c.file, "new here");
    auto added = async::block_on(add::add(*s.ws, {c.file}));
    ASSERT_TRUE(added && *added) << (added ? "nothing added" : added.error().text());
    auto r = run({c.named});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(std::filesystem::exists(s.root / to));
    EXPECT_EQ(s.read(c.file), "new here");
  }
  auto guard = async::block_on(workspace::lock_state(*s.ws));
  ASSERT_TRUE(async::block_on(workspace::refresh_states(*s.ws, *guard, std::nullopt)));
  EXPECT_EQ(s.stored_changelist(), R"({"add":[],"del":[],"delFolders":[],"moves":{}})");
}

// The same once the server has deleted the file at the move's old place: the new file there is the
// only file of that path, and stays an add.
TEST_F(DeleteScenario, DeletingAMoveKeepsTheAddOfANewFileWhereTheServerHasNone) {
  auto moved = async::block_on(moves::move_paths(*s.ws, {"c.txt"}, "moved-c/c.txt", false));
  ASSERT_TRUE(moved) << moved.error().text();
  s.write("c.txt", "new here");
  auto added = async::block_on(add::add(*s.ws, {"c.txt"}));
  ASSERT_TRUE(added && *added) << (added ? "nothing added" : added.error().text());
  s.commit({{"c.txt", std::nullopt}});
  {
    auto guard = async::block_on(workspace::lock_state(*s.ws));
    ASSERT_TRUE(async::block_on(workspace::refresh_states(*s.ws, *guard, std::nullopt)));
  }
  auto r = run({"moved-c/c.txt"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(s.read("c.txt"), "new here");
  EXPECT_EQ(stored()["add"], nlohmann::json({"c.txt"})) << s.stored_changelist();
}

TEST_F(DeleteScenario, AFailedRemovalKeepsTheChangelistAndRunningAgainCompletes) {
  if (!store::testing::set_immutable(s.root / "b.txt", true))
    GTEST_SKIP() << "the immutable attribute can't be set here";
  const auto before = s.stored_changelist();
  auto r = run({"a.txt", "b.txt"});
  store::testing::set_immutable(s.root / "b.txt", false);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("Couldn't delete b.txt ("));
  EXPECT_FALSE(s.read("a.txt"));  // what was removed stays removed
  EXPECT_EQ(s.stored_changelist(), before);
  auto again = run({"a.txt", "b.txt"});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, (FileCounts{{"a.txt", "b.txt"}, {}}));
  EXPECT_FALSE(s.read("b.txt"));
}

TEST_F(DeleteScenario, RefusalsChangeNothing) {
  s.commit({{"ignore.txt", "*.tmp\nBuild/\n"}});
  s.write("ignore.txt", "*.tmp\nBuild/\n");
  s.write("loose.txt", "never added");
  s.write("junk.tmp", "ignored");
  s.write("Build/out.bin", "ignored too");
  // Moved here, then checked out by someone else at its old place: its delete would be refused by the
  // server at submit.
  auto moved = async::block_on(moves::move_paths(*s.ws, {"b.txt"}, "moved/b.txt", false));
  ASSERT_TRUE(moved) << moved.error().text();
  s.lock_as_lumo({"c.txt", "b.txt"});
  const auto before = s.stored_changelist();
  const struct {
    std::vector<std::string> paths;
    std::string message;
  } cases[] = {
      {{}, "Name the files or folders to delete."},
      {{"loose.txt"},
       "loose.txt was never submitted, so there's nothing to delete on the server; delete it as you would any other "
       "file."},
      {{"nowhere"}, "There's no nowhere in this project, on the server or on disk."},
      {{"junk.tmp"},
       "junk.tmp was never submitted, so there's nothing to delete on the server; delete it as you would any other "
       "file."},
      {{"Build"},
       "Build was never submitted, so there's nothing to delete on the server; delete it as you would any other "
       "file."},
      {{"a.txt", "c.txt"}, "Can't delete c.txt, as it's checked out by @lumo."},
      {{"moved/b.txt"}, "Can't delete b.txt, as it's checked out by @lumo."},
      {{"b.txt"}, "Can't delete b.txt, as it's checked out by @lumo."},
      {{"moved"}, "Can't delete b.txt, as it's checked out by @lumo."},
  };
  for (const auto& c : cases) {
    auto r = run(c.paths);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().text(), c.message);
  }
  EXPECT_EQ(s.read("a.txt"), "alpha");
  EXPECT_EQ(s.read("loose.txt"), "never added");
  EXPECT_EQ(s.read("junk.tmp"), "ignored");
  EXPECT_EQ(s.read("Build/out.bin"), "ignored too");
  EXPECT_EQ(s.read("moved/b.txt"), "beta");
  EXPECT_EQ(s.stored_changelist(), before);
}

}  // namespace
}  // namespace norvane::ops::delete_
