#include <gtest/gtest.h>

#include "daemon/requests/testutil.h"
#include "daemon/server/state.h"
#include "daemon/watch/watch.h"

#include <fstream>
#include <iterator>
#include <thread>

namespace norvane::daemon::requests {
namespace {

using testing::Served;
using testing::text_of;
namespace op = messages::op;

class WorkspaceRequests : public Served {};

TEST_F(WorkspaceRequests, TheWorkspaceIsNamedByItsExactRootText) {
  const auto root = link("Game", "game").string();
  for (const std::string& other : {root + "/", root.substr(0, root.size() - 4) + "GAME", std::string("game")}) {
    auto answer = health(*state, op::Health{other});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "'" + other + "' is not a linked workspace");
    auto tree_answer = await(tree(state, op::Tree{other, std::nullopt}));
    ASSERT_FALSE(tree_answer);
    EXPECT_EQ(tree_answer.error().message, "'" + other + "' is not a linked workspace");
  }
  EXPECT_TRUE(health(*state, op::Health{root}));
}

TEST_F(WorkspaceRequests, TreeRefreshesFirstAndHealthFollowsTheOpening) {
  const auto root = link("Game", "game");
  write(root / "art/hero.png", "pixels");
  write(root / "notes.txt", "hello");
  std::filesystem::create_directories(root / "empty");

  EXPECT_EQ(text_of(health(*state, op::Health{root.string()})), R"({"open":false})");

  auto answer = await(tree(state, op::Tree{root.string(), std::nullopt}));
  ASSERT_TRUE(answer) << answer.error().message;
  const auto& o = *answer->if_object();
  EXPECT_FALSE(o.contains("gone"));
  EXPECT_TRUE(o.contains("cursor"));
  std::vector<std::string> paths;
  for (const auto& f : *o.at("files").if_array()) {
    paths.push_back(*f.if_object()->at("path").if_string());
    EXPECT_EQ(f.if_object()->size(), 8u);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"art/hero.png", "notes.txt"}));
  const auto& notes = *o.at("files").if_array()->at(1).if_object();
  EXPECT_EQ(json::to_json(notes.at("local")), "true");
  EXPECT_EQ(json::to_json(notes.at("size")), "5");
  EXPECT_TRUE(notes.at("revision").is_null());
  EXPECT_EQ(json::to_json(o.at("folders")), R"(["art","empty"])");

  auto healthy = health(*state, op::Health{root.string()});
  ASSERT_TRUE(healthy);
  EXPECT_EQ(json::to_json(healthy->if_object()->at("open")), "true");
  EXPECT_FALSE(healthy->if_object()->at("cacheAgeSeconds").is_null());
  EXPECT_TRUE(healthy->if_object()->at("lastError").is_null());
}

TEST_F(WorkspaceRequests, TreeOfNamedPathsSortsThemIntoTheirLists) {
  const auto root = link("Game", "game");
  write(root / "notes.txt", "hello");
  std::filesystem::create_directories(root / "art");
  auto answer = await(
      tree(state, op::Tree{root.string(), op::Texts{"nowhere", "art", "notes.txt", "art", "notes.txt", "nowhere"}}));
  ASSERT_TRUE(answer) << answer.error().message;
  const auto& o = *answer->if_object();
  ASSERT_EQ(o.at("files").if_array()->size(), 1u);
  EXPECT_EQ(json::to_json(o.at("folders")), R"(["art","art"])");
  EXPECT_EQ(json::to_json(o.at("ignoredFolders")), "[]");
  EXPECT_EQ(json::to_json(o.at("gone")), R"(["nowhere","nowhere"])");
}

TEST_F(WorkspaceRequests, RefreshAnswersOnceTheNewFileIsSeen) {
  const auto root = link("Game", "game");
  ASSERT_TRUE(await(tree(state, op::Tree{root.string(), std::nullopt})));
  write(root / "later.txt", "new");
  EXPECT_EQ(text_of(await(refresh(state, op::Refresh{root.string()}))), "{}");
  auto answer = await(tree(state, op::Tree{root.string(), op::Texts{"later.txt"}}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->if_object()->at("files").if_array()->size(), 1u);
}

// Another workspace of the project submits a file: the change feed wakes this workspace's sync loop,
// which brings the server view up to date, the watch task's refresh lists the file, and a pull brings it.
TEST_F(WorkspaceRequests, AFileSubmittedElsewhereReachesTheOpenWorkspaceThroughTheFeed) {
  state->change_feed = watch::sync_change_feed();
  const auto root = link("Game", "game");
  ASSERT_TRUE(await(tree(state, op::Tree{root.string(), std::nullopt})));

  submit_elsewhere({"new.txt"}, "from elsewhere");

  const auto listed = [&] {
    auto answer = await(tree(state, op::Tree{root.string(), std::nullopt}));
    if (!answer) return std::string("error: ") + answer.error().message;
    for (const auto& f : *answer->if_object()->at("files").if_array())
      if (*f.if_object()->at("path").if_string() == "new.txt") return json::to_json(f.if_object()->at("revision"));
    return std::string("absent");
  };
  std::string seen = listed();
  for (int i = 0; i < 100 && seen != "1"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    seen = listed();
  }
  EXPECT_EQ(seen, "1");
  EXPECT_FALSE(std::filesystem::exists(root / "new.txt"));  // the feed brings the server's state, not the file
  // The pull brings the file.
  auto pulled = run({"pull"}, root.string());
  ASSERT_EQ(pulled.code, 0) << pulled.serialize();
  std::ifstream in(root / "new.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "from elsewhere");
}

}  // namespace
}  // namespace norvane::daemon::requests
